/*
 * Hands one value from a sender to a receiver across threads. Every copy of a OneShot shares one
 * Core, so the sender and the receiver can each hold their own copy. The methods are const because
 * they change only that shared Core.
 */
#pragma once
// One value, sent once, received once (or waited for with a limit).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirevolt {

template <class T> class OneShot {
public:
  OneShot() : core_(std::make_shared<Core>()) {}

  // False when a value was already sent.
  bool send(T v) const {
    {
      std::lock_guard g(core_->m);
      // Checking taken as well as value refuses a second send even after the first value was
      // received and cleared.
      if (core_->value || core_->taken) return false;
      core_->value = std::move(v);
    }
    core_->cv.notify_all();
    return true;
  }
  bool sent() const {
    std::lock_guard g(core_->m);
    return core_->value.has_value() || core_->taken;
  }
  std::optional<T> recv_for(std::chrono::milliseconds timeout) const {
    std::unique_lock g(core_->m);
    if (!core_->cv.wait_for(g, timeout, [&] { return core_->value.has_value(); }))
      return std::nullopt;
    core_->taken = true;
    return std::exchange(core_->value, std::nullopt);
  }
  std::optional<T> try_recv() const { return recv_for(std::chrono::milliseconds(0)); }

private:
  struct Core {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool taken = false;
  };
  std::shared_ptr<Core> core_;
};

} // namespace mirevolt
