#pragma once
// Keeps threads of a pool busy, and optionally its queue full, until it goes out of scope, so
// nothing else submitted to the pool runs (or is taken) meanwhile. On leaving scope it waits
// until its jobs have left the pool, so the pool takes jobs again at once.
#include "base/blocking_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace mirevolt::testing {

class PoolGate {
public:
  PoolGate(BlockingPool& pool, size_t threads, size_t queued = 0) {
    auto hold = [s = state_] {
      std::unique_lock g(s->m);
      ++s->held;
      s->cv.notify_all();
      s->cv.wait(g, [&] { return s->open; });
      ++s->finished;
      s->cv.notify_all();
    };
    auto submit = [&] {
      if (!pool.submit(hold)) return false;
      std::lock_guard g(state_->m);
      ++state_->submitted;
      return true;
    };
    for (size_t i = 0; i < threads; ++i)
      if (!submit()) return;
    {
      std::unique_lock g(state_->m);
      if (!state_->cv.wait_for(g, std::chrono::seconds(20),
                               [&] { return state_->held == threads; }))
        return;
    }
    for (size_t i = 0; i < queued; ++i)
      if (!submit()) return;
    all_held_ = true;
  }
  ~PoolGate() {
    open();
    std::unique_lock g(state_->m);
    state_->cv.wait_for(g, std::chrono::seconds(20),
                        [&] { return state_->finished == state_->submitted; });
  }
  PoolGate(const PoolGate&) = delete;
  PoolGate& operator=(const PoolGate&) = delete;

  // Every thread asked for is held and every queued job was taken.
  bool all_held() const { return all_held_; }
  void open() {
    std::lock_guard g(state_->m);
    state_->open = true;
    state_->cv.notify_all();
  }

private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    size_t held = 0;
    size_t submitted = 0;
    size_t finished = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool all_held_ = false;
};

} // namespace mirevolt::testing
