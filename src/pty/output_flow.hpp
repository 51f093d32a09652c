#pragma once
// How far a terminal's output runs ahead of the window: bytes handed to the window and not
// yet taken. Above the high mark the reader stops reading the terminal, so a program that
// writes faster than the window shows waits on its terminal like on a real one.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace mirevolt {

// The window's deliveries take a round trip of a few hundred milliseconds under load: the
// marks keep a few of them under way, so the view never waits for output in a flood.
inline constexpr size_t kOutputHighWater = 4u << 20;
inline constexpr size_t kOutputLowWater = 2u << 20;

class OutputFlow {
public:
  OutputFlow(size_t high = kOutputHighWater, size_t low = kOutputLowWater)
      : high_(high), low_(low) {}

  // Reader: returns at once unless paused, else once the window is below the low mark or the
  // flow is closed.
  void wait_for_room();
  // Reader: `n` bytes were handed to the window.
  void handed(size_t n);
  // Any thread: the window took `n` of the bytes handed.
  void taken(size_t n);
  // The terminal is ending: the reader never waits again.
  void close();
  // Called (on any thread, outside the lock) each time a pause ends, by a take or the close:
  // a reader that does not wait picks up reading from there.
  void set_resume(std::function<void()> resume);

  size_t outstanding() const;
  bool paused() const;

private:
  const size_t high_;
  const size_t low_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  size_t outstanding_ = 0;
  bool paused_ = false;
  bool closed_ = false;
  std::function<void()> resume_;
};

} // namespace mirevolt
