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
  {
    std::lock_guard g(m_);
    outstanding_ -= n < outstanding_ ? n : outstanding_;
    if (!paused_ || outstanding_ > low_) return;
    paused_ = false;
  }
  cv_.notify_all();
}

void OutputFlow::close() {
  {
    std::lock_guard g(m_);
    closed_ = true;
    paused_ = false;
  }
  cv_.notify_all();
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
