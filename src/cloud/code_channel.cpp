/*
 * A sender either fills the empty slot and wakes the receiver's condition wait, or leaves a wake
 * call to run once the slot is taken or the receiver goes. Wake calls always run after the mutex
 * is released, so a wake call may call send_or_wait again without deadlock.
 */
#include "cloud/code_channel.hpp"

namespace mirevolt {

CodeChannel::Send CodeChannel::send_or_wait(json& message, std::function<void()> wake) {
  std::unique_lock g(m_);
  if (receiver_gone_) return Send::Gone;
  if (!slot_) {
    slot_ = std::move(message);
    g.unlock();
    cv_.notify_all();
    return Send::Sent;
  }
  // A full list answers Gone rather than Wait, so it never holds more than kMaxWaiting calls.
  if (waiting_.size() >= kMaxWaiting) return Send::Gone;
  waiting_.push_back(std::move(wake));
  return Send::Wait;
}

void CodeChannel::add_sender() {
  std::lock_guard g(m_);
  ++senders_;
}

void CodeChannel::drop_sender() {
  {
    std::lock_guard g(m_);
    --senders_;
  }
  cv_.notify_all();
}

std::optional<json> CodeChannel::take() {
  std::unique_lock g(m_);
  std::optional<json> out = std::exchange(slot_, std::nullopt);
  if (out) wake_waiting(g);
  return out;
}

std::optional<json> CodeChannel::take_last() {
  std::unique_lock g(m_);
  std::optional<json> out = std::exchange(slot_, std::nullopt);
  receiver_gone_ = true;
  wake_waiting(g);
  return out;
}

bool CodeChannel::closed() {
  std::lock_guard g(m_);
  return senders_ == 0;
}

void CodeChannel::poke() {
  { std::lock_guard g(m_); }
  cv_.notify_all();
}

void CodeChannel::release_receiver() {
  std::unique_lock g(m_);
  receiver_gone_ = true;
  slot_.reset();
  wake_waiting(g);
}

void CodeChannel::wake_waiting(std::unique_lock<std::mutex>& g) {
  std::vector<std::function<void()>> wake;
  wake.swap(waiting_);
  g.unlock();
  for (auto& fn : wake)
    fn();
}

} // namespace mirevolt
