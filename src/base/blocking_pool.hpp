#pragma once
// Threads for work that blocks: a job runs on an idle thread when there is one, else on a new
// thread while the pool is below its cap, else it waits in a bounded queue. Threads that stay
// idle for `idle_timeout` end, so a burst leaves no crowd of threads behind. A job the pool
// cannot take is refused to its caller: `submit` answers the failure, and a post through the
// Asio executor throws `JobRefused` to the poster.
#include "base/result.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace mirevolt {

// A move-only `void()` callable: Asio hands its executors handlers that cannot be copied.
class PoolJob {
public:
  PoolJob() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PoolJob>>>
  PoolJob(F&& f) : fn_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f))) {}
  explicit operator bool() const { return fn_ != nullptr; }
  void operator()() { fn_->call(); }

private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F> struct Holder : Base {
    explicit Holder(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> fn_;
};

struct BlockingPoolLimits {
  size_t max_threads = 256;
  size_t max_queued = 1024; // jobs waiting while every thread is busy at the cap
  std::chrono::milliseconds idle_timeout{30'000};
  const char* name = "blocking"; // in what the pool says on standard error
};

// What a post to a pool that cannot take the job throws, with the refusal's text.
struct JobRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class BlockingPool : public boost::asio::execution_context {
public:
  class executor_type;

  explicit BlockingPool(BlockingPoolLimits limits = {});
  // Stops, and waits for the jobs that are running.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Fails once stopped, or when the queue is full (said on standard error once per stretch of
  // refusals); the job is then dropped unrun and the caller answers for it.
  Status submit(PoolJob job);
  // Drops the queued jobs and refuses new ones; running jobs go on.
  void stop();
  // Waits for every thread to end; call after `stop`.
  void join();

  executor_type get_executor() noexcept;

  size_t threads() const;         // alive now
  size_t threads_started() const; // ever
  size_t idle_threads() const;

private:
  void run_thread(size_t key);

  const BlockingPoolLimits limits_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<PoolJob> queue_;
  std::map<size_t, std::thread> threads_;
  std::vector<std::thread> retired_;
  size_t started_ = 0;
  size_t idle_ = 0;
  size_t starting_ = 0; // started, not yet looking for a job
  bool stopped_ = false;
  bool saturated_ = false; // said once per stretch of jobs waiting at the cap
  bool refusing_ = false;  // said once per stretch of refusals
};

class BlockingPool::executor_type {
public:
  explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

  BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr boost::asio::execution::blocking_t
  query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }

  template <class F> void execute(F&& f) const {
    if (Status taken = pool_->submit(PoolJob(std::forward<F>(f))); !taken)
      throw JobRefused(taken.error());
  }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ == b.pool_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ != b.pool_;
  }

private:
  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept {
  return executor_type(*this);
}

} // namespace mirevolt
