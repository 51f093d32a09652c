#include "pty/feed.hpp"

#include <atomic>
#include <optional>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace mirevolt::testing {
namespace {

using Kind = FeedItem::Kind;
using namespace std::chrono_literals;

std::shared_ptr<TerminalFeed> feed_of(size_t held, std::chrono::milliseconds stall = 10s,
                                      std::chrono::milliseconds hold = kViewerHoldLimit,
                                      size_t loose = 300) {
  return std::make_shared<TerminalFeed>(FeedLimits{held, stall, 64, hold, loose});
}

// Takes and reports sent all the viewer has now.
std::string drain(FeedSubscription& sub) {
  std::string seen;
  for (FeedItem item = sub.next(); !item.bytes.empty(); item = sub.next()) {
    seen += item.bytes;
    sub.sent(item.bytes.size());
  }
  return seen;
}

TEST(TerminalFeed, ItemsComeInOrder) {
  struct Row {
    const char* what;
    bool wants_output;
    bool end_before; // the output ended before the viewer subscribed
    std::vector<std::pair<Kind, std::string>> items;
  };
  const Row rows[] = {
      {"live viewer",
       true,
       false,
       {{Kind::Snapshot, "abc"}, {Kind::Output, "defgh"}, {Kind::Exit, ""}, {Kind::Closed, ""}}},
      {"exit only", false, false, {{Kind::Exit, ""}, {Kind::Closed, ""}}},
      {"after the end",
       true,
       true,
       {{Kind::Snapshot, "abc"}, {Kind::Exit, ""}, {Kind::Closed, ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto feed = feed_of(100);
    feed->append("abc");
    if (row.end_before) feed->end();
    auto sub = feed->subscribe(row.wants_output);
    if (!row.end_before) {
      feed->append("de");
      feed->append("fgh"); // joined with what the viewer has not taken yet
      feed->end();
    }
    feed->close();
    for (const auto& [kind, bytes] : row.items) {
      FeedItem item = sub.next();
      EXPECT_EQ(item.kind, kind);
      EXPECT_EQ(item.bytes, bytes);
    }
    EXPECT_EQ(sub.next().kind, Kind::Closed);
  }
}

TEST(TerminalFeed, WakerRunsOnceForWhatArrivesAfterAnEmptyTake) {
  auto feed = feed_of(100);
  auto sub = feed->subscribe(true);
  int wakes = 0;
  sub.set_waker([&] { ++wakes; });
  EXPECT_EQ(sub.next().kind, Kind::Snapshot);
  EXPECT_EQ(sub.next().kind, Kind::Empty);
  feed->append("a");
  feed->append("b");
  feed->append("c");
  EXPECT_EQ(wakes, 1);
  FeedItem item = sub.next();
  EXPECT_EQ(item.bytes, "abc");
  EXPECT_EQ(sub.next().kind, Kind::Empty);
  feed->end();
  EXPECT_EQ(wakes, 2);
  // Output is handed out in pieces of at most the size asked for.
  auto second = feed_of(100);
  auto piecewise = second->subscribe(true);
  EXPECT_EQ(piecewise.next().kind, Kind::Snapshot);
  second->append("0123456789");
  EXPECT_EQ(piecewise.next(4).bytes, "0123");
  EXPECT_EQ(piecewise.next(4).bytes, "4567");
  EXPECT_EQ(piecewise.next(4).bytes, "89");
}

TEST(TerminalFeed, ReaderWaitsWhileAViewerHoldsMoreThanTheBoundAndResumesAtHalf) {
  auto feed = feed_of(100);
  auto sub = feed->subscribe(true);
  auto bystander = feed->subscribe(false); // a viewer of the exit never holds the reader
  (void)sub.next();
  feed->append(std::string(150, 'x'));
  EXPECT_TRUE(feed->paused());
  auto waiting = std::async(std::launch::async, [&] { feed->wait_for_room(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  FeedItem item = sub.next(); // taken, still not sent: held
  EXPECT_EQ(item.bytes.size(), 150u);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  sub.sent(60); // 90 held: over half
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  sub.sent(90);
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(feed->paused());
}

TEST(TerminalFeed, LeavingOrClosingReleasesTheReader) {
  for (bool close : {false, true}) {
    auto feed = feed_of(10);
    auto sub = std::make_unique<FeedSubscription>(feed->subscribe(true));
    feed->append(std::string(20, 'x'));
    auto waiting = std::async(std::launch::async, [&] { feed->wait_for_room(); });
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    if (close)
      feed->close();
    else
      sub.reset();
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  }
}

TEST(TerminalFeed, AStalledViewerIsDroppedThenResynchronisedWhileOthersGetEverything) {
  auto feed = feed_of(100, 100ms);
  auto stalled = feed->subscribe(true);
  auto reader = feed->subscribe(true);
  std::atomic<int> wakes{0};
  (void)stalled.next();
  stalled.set_waker([&] { ++wakes; });
  (void)stalled.next(); // busy from here on: it takes nothing more
  std::string all, seen;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    feed->wait_for_room();
    std::string chunk(10, static_cast<char>('a' + i % 26));
    all += chunk;
    feed->append(chunk);
    for (FeedItem item = reader.next(); !item.bytes.empty(); item = reader.next()) {
      seen += item.bytes;
      reader.sent(item.bytes.size());
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(seen, all);
  EXPECT_TRUE(stalled.lagged());
  EXPECT_GE(wakes.load(), 1);
  FeedItem lag = stalled.next();
  ASSERT_EQ(lag.kind, Kind::Lag);
  EXPECT_EQ(lag.bytes, std::string(kTerminalReset) + all.substr(all.size() - 64));
  feed->append("live");
  EXPECT_EQ(stalled.next().bytes, "live");
  EXPECT_FALSE(stalled.lagged());
}

// A viewer slower than another holds the reader for the hold limit at most, then skips ahead
// without holding anyone, its memory capped; once it has sent all it holds it is in the flow
// again. The window counts as another viewer with room.
TEST(TerminalFeed, ASlowerViewerHoldsTheReaderBrieflyThenSkipsAheadAndRejoins) {
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "beside the window" : "beside a fast viewer");
    auto feed = feed_of(100, 10s, 50ms);
    auto slow = feed->subscribe(true);
    std::optional<FeedSubscription> fast;
    if (!window) fast.emplace(feed->subscribe(true));
    (void)slow.next();
    FeedItem first = slow.next();
    ASSERT_EQ(first.kind, Kind::Empty);
    std::string all, seen;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
      feed->wait_for_room(window);
      std::string chunk(10, static_cast<char>('a' + i % 26));
      all += chunk;
      feed->append(chunk);
      if (fast) seen += drain(*fast);
      if (i == 0) (void)slow.next(); // busy with this one from here on
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 3s);
    if (fast) {
      EXPECT_EQ(seen, all);
    }
    EXPECT_FALSE(slow.lagged());
    FeedItem skip = slow.next();
    ASSERT_EQ(skip.kind, Kind::Skip);
    EXPECT_EQ(skip.bytes, std::string(kTerminalReset) + all.substr(all.size() - 64));
    EXPECT_EQ(slow.next().kind, Kind::Empty);
    feed->append("live");
    EXPECT_EQ(slow.next().bytes, "live");
    EXPECT_FALSE(feed->paused());
    slow.sent(10 + skip.bytes.size() + 4); // all it took: back in the flow
    feed->append(std::string(150, 'x'));
    EXPECT_TRUE(feed->paused());
  }
}

// A viewer that leaves the flow and then stays in one write for the stall limit is dropped
// as a stalled one: the socket stuck in that write learns it and is cut off.
TEST(TerminalFeed, AViewerOutOfTheFlowStuckInAWriteForTheStallLimitLags) {
  auto feed = feed_of(100, 200ms, 20ms);
  auto stuck = feed->subscribe(true);
  auto fast = feed->subscribe(true);
  std::atomic<int> wakes{0};
  (void)stuck.next();
  stuck.set_waker([&] { ++wakes; });
  feed->append("first");
  EXPECT_EQ(stuck.next().bytes, "first");
  auto start = std::chrono::steady_clock::now();
  while (!stuck.lagged() && std::chrono::steady_clock::now() - start < 5s) {
    feed->wait_for_room();
    feed->append(std::string(50, 'y'));
    (void)drain(fast);
  }
  EXPECT_TRUE(stuck.lagged());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_GE(wakes.load(), 1);
  EXPECT_EQ(stuck.next().kind, Kind::Lag);
}

} // namespace
} // namespace mirevolt::testing
