/*
 * Keeps the most recent bytes in a vector that grows until it reaches the capacity and then wraps.
 * `start_` marks the oldest byte, so `append` overwrites in place and `contents` unrolls the ring,
 * oldest byte first.
 */
#include "pty/replay_ring.hpp"

#include <algorithm>
#include <cstring>

namespace mirevolt {

void ReplayRing::append(std::string_view bytes) {
  // With a capacity of zero nothing is held, and `contents` stays empty.
  if (capacity_ == 0) return;
  // A chunk at least as large as the ring replaces everything. For example, with capacity 4, a
  // 10-byte chunk keeps its bytes 6 to 9.
  if (bytes.size() >= capacity_) {
    bytes = bytes.substr(bytes.size() - capacity_);
    buf_.assign(bytes.begin(), bytes.end());
    start_ = 0;
    size_ = capacity_;
    return;
  }
  if (buf_.size() < capacity_) {
    // Still filling: the data is contiguous from index 0.
    size_t room = capacity_ - buf_.size();
    size_t first = std::min(room, bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + first);
    size_ = buf_.size();
    bytes.remove_prefix(first);
    if (bytes.empty()) return;
  }
  // Full: overwrite the oldest bytes in at most two pieces.
  size_t pos = (start_ + size_) % capacity_;
  // For example, with capacity 8, a full ring (start 0) and 3 new bytes: pos is 0, the bytes go to
  // 0..2, and start moves to 3.
  size_t first = std::min(capacity_ - pos, bytes.size());
  std::memcpy(buf_.data() + pos, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  size_t total = size_ + bytes.size();
  if (total > capacity_) {
    start_ = (start_ + (total - capacity_)) % capacity_;
    size_ = capacity_;
  } else {
    size_ = total;
  }
}

std::string ReplayRing::contents() const {
  std::string out;
  out.reserve(size_);
  // The first piece runs from the oldest byte to the buffer's end, and the rest wraps from index
  // 0.
  size_t first = std::min(size_, buf_.size() - start_);
  out.append(buf_.data() + start_, first);
  out.append(buf_.data(), size_ - first);
  return out;
}

} // namespace mirevolt
