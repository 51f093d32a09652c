/*
 * One mutex guards all pool state. submit hands a job to an idle or starting thread, starts a new
 * thread keyed by a counter, queues the job, or refuses it. run_thread takes jobs until it has
 * been idle too long or the pool stops. A thread cannot join itself, so an ending thread moves its
 * handle to retired_, and the next submit or join joins it.
 */
#include "base/blocking_pool.hpp"

#include <cstdio>
#include <exception>
#include <pthread.h>
#include <system_error>

namespace mirevolt {

BlockingPool::BlockingPool(BlockingPoolLimits limits) : limits_(limits) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
  shutdown();
  destroy();
}

Status BlockingPool::submit(PoolJob job) {
  std::vector<std::thread> finished;
  Status outcome;
  {
    std::unique_lock g(m_);
    finished.swap(retired_);
    if (stopped_) {
      outcome = failure(std::string("the ") + limits_.name + " pool is stopped");
    } else {
      // Idle threads and threads still starting take queued jobs without more help.
      size_t waiting = queue_.size() + 1;
      // Example: 2 queued and 1 idle give waiting 3 and spare 1, so this job needs another thread.
      size_t spare = idle_ + starting_;
      bool queued = waiting > spare;
      if (queued && threads_.size() < limits_.max_threads) {
        size_t key = started_;
        try {
          threads_.emplace(key, std::thread([this, key] { run_thread(key); }));
          ++started_;
          ++starting_;
          queued = false;
        } catch (const std::system_error& e) {
          std::fprintf(stderr, "mirevolt: cannot start a %s thread (%s); the job waits\n",
                       limits_.name, e.what());
        }
      }
      // With no spare thread and max_queued 1024, a job is refused once 1024 jobs already wait.
      if (queued && waiting - spare > limits_.max_queued) {
        if (!refusing_) {
          refusing_ = true;
          std::fprintf(stderr,
                       "mirevolt: a %s job was refused: %zu threads are busy and %zu jobs "
                       "wait\n",
                       limits_.name, threads_.size(), queue_.size());
        }
        outcome = failure(std::string("too many ") + limits_.name + " jobs waiting");
      } else {
        // A one-thread lane runs its jobs one after another by design: waiting there is no news.
        if (queued && !saturated_ && limits_.max_threads > 1) {
          saturated_ = true;
          std::fprintf(stderr, "mirevolt: all %zu %s threads are busy; jobs wait for a free one\n",
                       threads_.size(), limits_.name);
        }
        queue_.push_back(std::move(job));
      }
    }
  }
  // Only an accepted job wakes a thread. Retired threads are joined outside the lock, because a
  // join can wait.
  if (outcome) wake_.notify_one();
  for (auto& t : finished)
    t.join();
  return outcome;
}

void BlockingPool::run_thread(size_t key) {
  // The lane's name shows in `top -H` and in /proc (15 bytes at most).
  char name[16];
  std::snprintf(name, sizeof name, "%s", limits_.name);
  pthread_setname_np(pthread_self(), name);
  std::unique_lock g(m_);
  --starting_;
  for (;;) {
    if (queue_.empty() && !stopped_) {
      ++idle_;
      // While a thread waits, idle_ counts it, so submit treats it as spare.
      bool woken =
          wake_.wait_for(g, limits_.idle_timeout, [&] { return !queue_.empty() || stopped_; });
      --idle_;
      if (!woken) break;
    }
    // stop empties the queue, so after a stop every thread leaves here.
    if (queue_.empty()) break;
    PoolJob job = std::move(queue_.front());
    queue_.pop_front();
    // An empty queue ends a stretch, so the next saturation or refusal is reported again.
    if (queue_.empty()) saturated_ = refusing_ = false;
    g.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mirevolt: a blocking job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "mirevolt: a blocking job failed with an unknown exception\n");
    }
    // The callable is destroyed before the lock is taken back, so its destructor runs unlocked.
    job = PoolJob();
    g.lock();
  }
  auto it = threads_.find(key);
  retired_.push_back(std::move(it->second));
  threads_.erase(it);
  ended_.notify_all();
}

void BlockingPool::stop() {
  std::deque<PoolJob> dropped;
  {
    std::lock_guard g(m_);
    stopped_ = true;
    // The dropped jobs are destroyed unrun when this function returns, outside the lock.
    dropped.swap(queue_);
  }
  wake_.notify_all();
}

void BlockingPool::join() {
  std::vector<std::thread> finished;
  {
    std::unique_lock g(m_);
    ended_.wait(g, [&] { return threads_.empty(); });
    finished.swap(retired_);
  }
  for (auto& t : finished)
    t.join();
}

size_t BlockingPool::threads() const {
  std::lock_guard g(m_);
  return threads_.size();
}

size_t BlockingPool::threads_started() const {
  std::lock_guard g(m_);
  return started_;
}

size_t BlockingPool::idle_threads() const {
  std::lock_guard g(m_);
  return idle_;
}

} // namespace mirevolt
