#include "terminal_fixture.hpp"

#include <atomic>

namespace mirevolt::testing {
namespace {

// Takes items as a viewer at full speed would, each reported sent at once, until the exit.
// What was taken, the snapshot first; `lags` counts resynchronisations.
std::string read_to_exit(TerminalSubscription& sub, int* lags = nullptr,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    FeedItem item = sub.next();
    switch (item.kind) {
    case FeedItem::Kind::Empty:
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    case FeedItem::Kind::Lag:
    case FeedItem::Kind::Skip:
      if (lags) ++*lags;
      [[fallthrough]];
    case FeedItem::Kind::Snapshot:
    case FeedItem::Kind::Output:
      seen += item.bytes;
      sub.sent(item.bytes.size());
      continue;
    case FeedItem::Kind::Exit:
    case FeedItem::Kind::Closed:
      return seen;
    }
  }
  ADD_FAILURE() << "no exit";
  return seen;
}

TEST_F(TerminalTest, ViewerGetsEveryByteExactlyOnce) {
  // Output keeps flowing for about a second.
  std::string id = spawn("for i in $(seq 1 20); do seq 1 5000; sleep 0.05; done");
  ASSERT_TRUE(eventually([&] { return !streamed(id).empty(); }));
  auto sub = subscribe_terminal(*t.state, id);
  ASSERT_TRUE(sub);
  FeedItem snapshot = sub->next();
  ASSERT_EQ(snapshot.kind, FeedItem::Kind::Snapshot);
  sub->sent(snapshot.bytes.size());
  std::string seen = snapshot.bytes + read_to_exit(*sub);
  ASSERT_TRUE(wait_exit(id));

  std::string expected;
  for (int round = 0; round < 20; ++round)
    for (int i = 1; i <= 5000; ++i)
      expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(streamed(id), expected);
  EXPECT_GT(snapshot.bytes.size(), 0u);
  EXPECT_GT(seen.size(), snapshot.bytes.size()); // subscribed while output was still flowing
  ASSERT_LE(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected.substr(expected.size() - seen.size()));
}

// A flood of many thousand chunks: a viewer that keeps reading is never cut off, and the
// terminal runs at its pace.
TEST_F(TerminalTest, FullSpeedViewerGetsEveryByteOfAFlood) {
  std::string id = spawn("read line; seq 1 600000");
  auto sub = subscribe_terminal(*t.state, id);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(t.call("pty_write", {{"termId", id}, {"data", base64_encode("\n")}}).is_ok());
  int lags = 0;
  std::string seen = read_to_exit(*sub, &lags);
  ASSERT_TRUE(wait_exit(id));
  EXPECT_EQ(lags, 0);
  std::string all = streamed(id);
  EXPECT_GT(all.size(), 4000000u);
  EXPECT_TRUE(seen == all) << seen.size() << " of " << all.size();
}

// A viewer that takes nothing holds the terminal for the stall limit at most; it is then
// resynchronised: a reset, the replay buffer, then live output.
TEST_F(TerminalTest, StalledViewerStopsHoldingTheTerminalAndIsResynchronised) {
  std::string id =
      spawn("read line; head -c 6000000 /dev/zero | tr '\\0' x; echo; echo flood-done");
  auto stalled = subscribe_terminal(*t.state, id);
  ASSERT_TRUE(stalled);
  std::atomic<int> wakes{0};
  stalled->set_waker([&] { ++wakes; });
  ASSERT_TRUE(t.call("pty_write", {{"termId", id}, {"data", base64_encode("\n")}}).is_ok());
  ASSERT_TRUE(eventually([&] { return session(id)->feed->paused(); }, std::chrono::seconds(10)));
  auto paused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_exit(id));
  EXPECT_GE(std::chrono::steady_clock::now() - paused_at,
            kViewerStallLimit - std::chrono::milliseconds(100));
  EXPECT_TRUE(stalled->lagged());
  EXPECT_GE(wakes.load(), 1);
  EXPECT_NE(streamed(id).find("flood-done"), std::string::npos); // the window got everything

  FeedItem item = stalled->next();
  ASSERT_EQ(item.kind, FeedItem::Kind::Lag);
  EXPECT_TRUE(item.bytes.starts_with(kTerminalReset));
  EXPECT_EQ(item.bytes.substr(kTerminalReset.size()), buffer(id));
  EXPECT_EQ(stalled->next().kind, FeedItem::Kind::Exit);
}

TEST_F(TerminalTest, ViewerAfterTheEndLearnsItAtOnce) {
  std::string id = spawn("printf bye");
  ASSERT_TRUE(wait_exit(id));
  auto sub = subscribe_terminal(*t.state, id);
  ASSERT_TRUE(sub);
  FeedItem snapshot = sub->next();
  EXPECT_EQ(snapshot.kind, FeedItem::Kind::Snapshot);
  EXPECT_EQ(snapshot.bytes, "bye");
  EXPECT_EQ(sub->next().kind, FeedItem::Kind::Exit);
  EXPECT_EQ(sub->next().kind, FeedItem::Kind::Empty);
  EXPECT_FALSE(subscribe_terminal(*t.state, "term-42"));
}

// A reader that fails (here the window's delivery throws) still ends its terminal: the program
// is ended, the viewers get the exit, and the failure is reported.
TEST(TerminalReader, AFailureEndsTheTerminal) {
  ScopedEnv shell{"SHELL", "/bin/bash"};
  auto state = std::make_shared<AppState>();
  auto app = std::make_shared<AppHandle>();
  app->deliver_event = [](const std::string& name, const json&) {
    if (name.starts_with("pty-data-")) throw std::runtime_error("delivery failed");
  };
  auto id = pty_spawn(app, state, "/", "trap '' HUP; read line; echo out; sleep 100");
  ASSERT_TRUE(id);
  std::shared_ptr<PtySession> s = state->pty_sessions.lock()->at(*id);
  auto viewer = subscribe_terminal(*state, *id, false);
  ASSERT_TRUE(viewer);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(pty_write(*state, *id, "\n"));
  EXPECT_TRUE(eventually([&] { return viewer->next().kind == FeedItem::Kind::Exit; },
                         std::chrono::seconds(10)));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("delivery failed"), std::string::npos) << err;
  EXPECT_TRUE(eventually([&] { return s->child.reaped; }, std::chrono::seconds(5)));
  kill_all_terminals(*state);
}

} // namespace
} // namespace mirevolt::testing
