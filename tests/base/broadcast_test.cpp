/*
 * Tests the channel and task primitives of base. BroadcastSender hands each item to every receiver
 * subscribed when it is sent, keeps a bounded buffer, never blocks on a slow receiver, and tells a
 * receiver that fell behind how many items it missed; closing or dropping the sender ends the
 * stream after the buffered items. OneShot carries a single value. Tasks from spawn_task can be
 * aborted, swapped in a slot with replace_task and report a thrown exception through their
 * outcome.
 */
#include "base/broadcast.hpp"
#include "base/guarded.hpp"
#include "base/oneshot.hpp"
#include "base/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace mirevolt;
using namespace std::chrono_literals;

TEST(Broadcast, SendWithoutSubscriberIsDropped) {
  BroadcastSender<int> tx(4);
  // With no receiver the send reports false and the item is not kept for later subscribers.
  EXPECT_FALSE(tx.send(1));
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty); // the earlier item is not replayed
  EXPECT_TRUE(tx.send(2));
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, RecvStatus::Item);
  EXPECT_EQ(*r.item, 2);
}

TEST(Broadcast, SlowReceiverLearnsLagAndContinues) {
  BroadcastSender<int> tx(64);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  std::vector<int> fast_seen;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(tx.send(i)); // never blocks on the slow receiver
    // Reading after each send keeps the fast receiver from ever falling behind.
    fast_seen.push_back(*fast.try_recv().item);
  }
  EXPECT_EQ(fast_seen.size(), 100u);
  auto lag = slow.try_recv();
  ASSERT_EQ(lag.status, RecvStatus::Lagged);
  // With room for 64 items and 100 sent, only items 36 to 99 remain: 100 minus 64 gives the 36
  // missed.
  EXPECT_EQ(lag.missed, 36u);
  for (int i = 36; i < 100; ++i) {
    auto r = slow.try_recv();
    ASSERT_EQ(r.status, RecvStatus::Item);
    EXPECT_EQ(*r.item, i);
  }
  EXPECT_EQ(slow.try_recv().status, RecvStatus::Empty);
}

TEST(Broadcast, ConcurrentSenderAndBlockingReceiverSeeEveryItemInOrder) {
  BroadcastSender<int> tx(256);
  auto rx = tx.subscribe();
  std::atomic<bool> woken{false};
  // The test expects this waker to have been called at least once while items arrived.
  rx.set_waker([&] { woken = true; });
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i)
      tx.send(i);
    tx.close();
  });
  std::vector<int> got;
  for (;;) {
    // Capacity 256 exceeds the 200 items, so no Lagged status is expected; a 2 s timeout would
    // fail the assert instead of hanging.
    auto r = rx.recv_for(2s);
    if (r.status == RecvStatus::Closed) break;
    ASSERT_EQ(r.status, RecvStatus::Item);
    got.push_back(*r.item);
  }
  producer.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(got[i], i);
  EXPECT_TRUE(woken);
}

TEST(Broadcast, DroppingLastSenderClosesChannel) {
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  tx->send(7);
  tx.reset();
  // The buffered item still arrives before the close shows.
  EXPECT_EQ(*rx.recv().item, 7);
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
}

TEST(OneShot, DeliversOnceAndTimesOut) {
  OneShot<int> ch;
  // Nothing was sent, so the timed receive returns empty; the second send is refused and the first
  // value stays.
  EXPECT_FALSE(ch.recv_for(10ms));
  EXPECT_TRUE(ch.send(5));
  EXPECT_FALSE(ch.send(6));
  EXPECT_EQ(*ch.recv_for(10ms), 5);
}

TEST(Task, AbortWakesSleepAndRunsReleaseCallbacks) {
  std::atomic<int> released{0};
  std::atomic<int> loops{0};
  TaskHandle h = spawn_task([&](TaskControl& ctl) {
    ctl.on_abort([&] { ++released; });
    while (ctl.sleep_for(10s))
      ++loops;
  });
  // The pause lets the task register on_abort and enter its sleep before the abort; loops at 0
  // shows the abort cut the 10 s sleep short.
  std::this_thread::sleep_for(20ms);
  h.abort();
  h.wait();
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(released, 1);
  EXPECT_EQ(loops, 0);
}

TEST(Task, ReplacingASlotAbortsThePreviousTask) {
  Guarded<std::optional<TaskHandle>> slot;
  auto forever = [](TaskControl& ctl) {
    while (ctl.sleep_for(10s)) {
    }
  };
  TaskHandle first = spawn_task(forever);
  replace_task(slot, first);
  TaskHandle second = spawn_task(forever);
  // Putting the second task in the slot aborts the first; abort_task then aborts the second and
  // leaves the slot empty.
  replace_task(slot, second);
  first.wait();
  EXPECT_TRUE(first.finished());
  EXPECT_FALSE(second.finished());
  abort_task(slot);
  second.wait();
  EXPECT_FALSE(slot.copy().has_value());
}

TEST(Task, AThrowingTaskIsReportedAndItsWaiterGetsTheError) {
  struct Case {
    std::function<void()> thrower;
    std::string error;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk gone"); }, "Background task failed: disk gone"},
      {[] { throw 7; }, "Background task failed: unknown exception"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    TaskHandle h = spawn_task([&](TaskControl&) { c.thrower(); });
    Status outcome = h.outcome();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(h.finished());
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_NE(said.find(c.error), std::string::npos) << said;
  }
  TaskHandle fine = spawn_task([](TaskControl&) {});
  EXPECT_TRUE(fine.outcome().ok());
}
