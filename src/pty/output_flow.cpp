/*
 * Counts the bytes handed to the window that it has not yet taken. `handed` sets the pause once
 * that count reaches the high mark. `taken` clears the pause only when the count falls to the low
 * mark, so with the defaults the reader stops at 4 MiB and resumes at 2 MiB or less. The condition
 * variable and the resume callback wake both blocking and non-blocking readers, and the callback
 * runs outside the lock.
 */
#include "pty/output_flow.hpp"

namespace mirevolt {

void OutputFlow::wait_for_room() {
  std::unique_lock g(m_);
  cv_.wait(g, [&] { return !paused_ || closed_; });
}

void OutputFlow::handed(size_t n) {
  std::lock_guard g(m_);
  outstanding_ += n;
  if (outstanding_ >= high_ && !closed_) paused_ = true;
}

void OutputFlow::taken(size_t n) {
  std::function<void()> resume;
  {
    std::lock_guard g(m_);
    // A take larger than the count leaves zero instead of wrapping the unsigned value.
    outstanding_ -= n < outstanding_ ? n : outstanding_;
    if (!paused_ || outstanding_ > low_) return;
    paused_ = false;
    resume = resume_;
  }
  cv_.notify_all();
  if (resume) resume();
}

void OutputFlow::close() {
  std::function<void()> resume;
  {
    std::lock_guard g(m_);
    closed_ = true;
    paused_ = false;
    // The callback is moved out, so it runs once more at most, and `set_resume` ignores any new
    // one after the close.
    resume = std::move(resume_);
  }
  cv_.notify_all();
  if (resume) resume();
}

void OutputFlow::set_resume(std::function<void()> resume) {
  std::lock_guard g(m_);
  if (!closed_) resume_ = std::move(resume);
}

size_t OutputFlow::outstanding() const {
  std::lock_guard g(m_);
  return outstanding_;
}

bool OutputFlow::paused() const {
  std::lock_guard g(m_);
  return paused_;
}

} // namespace mirevolt
