/*
 * Tests BlockingPool, a thread pool bounded by max_threads whose idle threads end after
 * idle_timeout, and spawn_task on the process-wide pool. Gathering is the tool that proves jobs
 * really run together: each job blocks in arrive until `count` jobs are inside at once, so a pool
 * running fewer at a time leaves them waiting until the 20 s limit and sets missed. At the cap the
 * tests expect a bounded queue and then refusal, a strand on the pool to run its jobs one at a
 * time, and stop to drop queued jobs.
 */
#include "base/blocking_pool.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace mirevolt;
using namespace std::chrono_literals;

namespace {

// Holds every job until `count` of them run at the same time, or until a time limit passes.
class Gathering {
public:
  // count_ is the number of arrivals that releases everyone; a count that is never reached, such
  // as 1000, turns the object into a gate that only open releases.
  explicit Gathering(int count) : count_(count) {}
  void arrive() {
    std::unique_lock g(m_);
    ++arrived_;
    // Wakes the jobs already waiting so they recheck the count that this arrival may have
    // completed.
    cv_.notify_all();
    // The wait gives up after 20 s rather than hanging the test; missed records that the count was
    // never reached and open was never called.
    if (!cv_.wait_for(g, 20s, [&] { return arrived_ >= count_ || open_; })) missed_ = true;
    // left_ counts released and timed-out jobs alike, so all_left sees every job return from
    // arrive.
    ++left_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool all_left(std::chrono::seconds limit = 30s) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return left_ >= count_; });
  }
  int arrived() {
    std::lock_guard g(m_);
    return arrived_;
  }
  bool missed() {
    std::lock_guard g(m_);
    return missed_;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_;
  int arrived_ = 0;
  int left_ = 0;
  bool open_ = false;
  bool missed_ = false;
};

// Polls every 5 ms; returns true as soon as check holds and false at the first failed check after
// limit has passed.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

} // namespace

TEST(BlockingPool, TwoHundredJobsThatWaitForEachOtherAllFinishAndASecondBatchReusesTheThreads) {
  BlockingPool pool(BlockingPoolLimits{.max_threads = 256, .idle_timeout = 60s});
  // With idle_timeout 60 s the first batch's threads outlive the gap, so the second batch must
  // reuse them: threads_started stays at 200 rather than reaching 400.
  for (int batch = 0; batch < 2; ++batch) {
    Gathering all(200);
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(pool.submit([&all] { all.arrive(); }));
    ASSERT_TRUE(all.all_left());
    EXPECT_FALSE(all.missed()) << "only " << all.arrived() << " jobs ran at once";
    EXPECT_EQ(pool.threads_started(), 200u) << "batch " << batch;
    // Waiting until all 200 threads are idle keeps the next batch from counting threads still on
    // their way out of arrive.
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 200; }));
  }
  EXPECT_EQ(pool.threads(), 200u);
}

TEST(BlockingPool, IdleThreadsEnd) {
  // A 100 ms idle timeout lets all 40 threads end soon after their jobs return.
  BlockingPool pool(BlockingPoolLimits{.max_threads = 64, .idle_timeout = 100ms});
  Gathering all(40);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(pool.submit([&all] { all.arrive(); }));
  ASSERT_TRUE(all.all_left());
  EXPECT_FALSE(all.missed());
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << pool.threads() << " left";
  // A job after the threads have gone starts a new one.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(BlockingPool, AtTheCapJobsWaitInABoundedQueueAndLaterOnesAreRefused) {
  // With 2 threads and 3 queue places, five jobs are accepted (two running, three waiting) and the
  // sixth is refused.
  BlockingPool pool(BlockingPoolLimits{.max_threads = 2, .max_queued = 3, .idle_timeout = 60s});
  // The two running jobs block in arrive until open, keeping the pool at its cap while the queue
  // fills.
  Gathering gate(1000); // opened by hand
  std::atomic<int> done{0};
  auto job = [&] {
    gate.arrive();
    ++done;
  };
  // The pool's warnings go to stderr, captured here so their texts can be checked.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pool.submit(job)) << i;
  Status refused = pool.submit(job);
  // A post through the executor is refused to its poster too, not dropped.
  EXPECT_THROW(boost::asio::post(pool, job), JobRefused);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many blocking jobs waiting");
  EXPECT_NE(said.find("all 2 blocking threads are busy"), std::string::npos) << said;
  EXPECT_NE(said.find("a blocking job was refused"), std::string::npos) << said;
  gate.open();
  EXPECT_TRUE(eventually([&] { return done == 5; }));
  // All five jobs ran on the same two threads, so queued jobs wait for a thread rather than
  // starting more.
  EXPECT_EQ(pool.threads_started(), 2u);
}

TEST(BlockingPool, AStrandOnThePoolRunsOneJobAtATimeInOrder) {
  BlockingPool pool(BlockingPoolLimits{.max_threads = 8});
  auto strand = boost::asio::make_strand(pool.get_executor());
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // The inside counter catches two jobs of the strand running at once on the 8-thread pool, and
  // the short sleep widens the window for such an overlap.
  for (int i = 0; i < 100; ++i)
    boost::asio::post(strand, [&, i] {
      if (++inside > 1) overlapped = true;
      std::this_thread::sleep_for(100us);
      {
        std::lock_guard g(m);
        order.push_back(i);
      }
      --inside;
    });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(m);
    return order.size() == 100;
  }));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(order[i], i);
}

TEST(BlockingPool, StopDropsQueuedJobsAndRefusesNewOnes) {
  auto pool = std::make_unique<BlockingPool>(BlockingPoolLimits{.max_threads = 1});
  Gathering gate(1000);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->submit([&] {
    gate.arrive();
    ++ran;
  }));
  // Waiting until the first job has arrived ensures it is running, so the second submit is queued
  // behind it on the single thread.
  ASSERT_TRUE(eventually([&] { return gate.arrived() == 1; }));
  ASSERT_TRUE(pool->submit([&] { ++ran; }));
  pool->stop();
  EXPECT_FALSE(pool->submit([&] { ++ran; }).ok());
  // The gate opens before the pool is destroyed, so the running job is not left blocked in arrive;
  // ran ends at 1 because the queued job was dropped and the third was refused.
  gate.open();
  pool.reset();
  EXPECT_EQ(ran, 1);
}

TEST(Task, ManyBlockingTasksRunAtOnceOnTheProgramPoolAndReuseItsThreads) {
  BlockingPool& pool = process_runtime().blocking_pool();
  // The process pool is shared with other tests, so thread counts are taken relative to before and
  // idleness is compared with its own thread total.
  size_t before = pool.threads_started();
  for (int batch = 0; batch < 2; ++batch) {
    Gathering all(200);
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 200; ++i)
      tasks.push_back(spawn_task([&all](TaskControl&) { all.arrive(); }));
    for (auto& t : tasks)
      EXPECT_TRUE(t.outcome().ok());
    EXPECT_FALSE(all.missed()) << "only " << all.arrived() << " tasks ran at once";
    EXPECT_LE(pool.threads_started(), before + 200) << "batch " << batch;
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == pool.threads(); }));
  }
}
