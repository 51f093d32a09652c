#pragma once
// The most recent output of a terminal: a ring with a hard cap, so appending a chunk costs
// the chunk and never moves what is already held.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

class ReplayRing {
public:
  explicit ReplayRing(size_t capacity) : capacity_(capacity) {}

  // Keeps the last `capacity` bytes of everything appended so far.
  void append(std::string_view bytes);
  // The held bytes, oldest first.
  std::string contents() const;
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

private:
  size_t capacity_;
  std::vector<char> buf_; // grows up to capacity_, then wraps
  size_t start_ = 0;      // index of the oldest byte
  size_t size_ = 0;
};

} // namespace mirevolt
