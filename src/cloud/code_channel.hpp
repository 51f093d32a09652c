#pragma once
// The one-slot channel between a sign-in's callback handlers and its waiting flow. Handlers
// run on event-loop workers, so a sender never blocks: when the slot is taken it leaves a wake
// call and tries again once the slot frees or the receiver goes.
#include "base/json.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mirevolt {

class CodeChannel {
public:
  enum class Send { Sent, Wait, Gone };
  // Waiting senders beyond this are told the receiver is gone: only the first message a flow
  // takes is ever used, so nothing is lost.
  static constexpr size_t kMaxWaiting = 64;

  // Puts `message` into a free slot; with the slot taken, registers `wake` (called once, from
  // any thread) and answers Wait. Gone once the receiver has been released.
  Send send_or_wait(json& message, std::function<void()> wake);

  void add_sender();
  void drop_sender();

  // Receiver side. Wakes on a message, the last sender gone, or `poke`.
  std::optional<json> take();
  // Takes the message, if any, and refuses every later one in the same step: a sender told
  // Sent has handed its message to the flow, never to a wait that already ended.
  std::optional<json> take_last();
  bool closed();
  template <class Ready>
  void wait_until(std::chrono::steady_clock::time_point deadline, Ready ready) {
    std::unique_lock g(m_);
    cv_.wait_until(g, deadline, [&] { return slot_.has_value() || senders_ == 0 || ready(); });
  }
  void poke();
  // The receiving end is gone: waiting senders give up, later ones are refused.
  void release_receiver();

private:
  void wake_waiting(std::unique_lock<std::mutex>& g);
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<json> slot_;
  size_t senders_ = 0;
  bool receiver_gone_ = false;
  std::vector<std::function<void()>> waiting_;
};

// A sending end: counts as a sender while it lives.
class CodeSender {
public:
  explicit CodeSender(std::shared_ptr<CodeChannel> channel) : channel_(std::move(channel)) {
    channel_->add_sender();
  }
  ~CodeSender() { channel_->drop_sender(); }
  CodeSender(const CodeSender&) = delete;
  CodeSender& operator=(const CodeSender&) = delete;
  CodeChannel& channel() const { return *channel_; }

private:
  std::shared_ptr<CodeChannel> channel_;
};

} // namespace mirevolt
