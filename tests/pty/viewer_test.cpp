#include "terminal_fixture.hpp"

namespace mirevolt::testing {
namespace {

TEST_F(TerminalTest, ViewerGetsEveryByteExactlyOnce) {
  // Output keeps flowing for about a second, in bursts a busy machine can keep up with.
  std::string id = spawn("for i in $(seq 1 20); do seq 1 5000; sleep 0.05; done");
  ASSERT_TRUE(eventually([&] { return !streamed(id).empty(); }));
  auto sub = subscribe_terminal(*t.state, id);
  ASSERT_TRUE(sub);
  std::string seen = decode(json(sub->snapshot));
  size_t from_snapshot = seen.size();
  bool ended = sub->exited;
  while (!ended) {
    auto r = sub->receiver.recv_for(std::chrono::seconds(20));
    ASSERT_EQ(r.status, RecvStatus::Item) << "missed " << r.missed;
    if (r.item->kind == RemoteTerminalEvent::Kind::Exit)
      ended = true;
    else
      seen += decode(json(r.item->data));
  }
  ASSERT_TRUE(wait_exit(id));

  std::string expected;
  for (int round = 0; round < 20; ++round)
    for (int i = 1; i <= 5000; ++i)
      expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(streamed(id), expected);
  EXPECT_GT(from_snapshot, 0u);
  EXPECT_GT(seen.size(), from_snapshot); // subscribed while output was still flowing
  ASSERT_LE(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected.substr(expected.size() - seen.size()));
}

TEST_F(TerminalTest, LaggingViewerIsToldAndGoesOn) {
  std::string id = spawn("read line; head -c 3000000 /dev/zero");
  auto sub = subscribe_terminal(*t.state, id);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(t.call("pty_write", {{"termId", id}, {"data", base64_encode("\n")}}).is_ok());
  ASSERT_TRUE(wait_exit(id)); // the reader never waited for the viewer

  auto first = sub->receiver.try_recv();
  ASSERT_EQ(first.status, RecvStatus::Lagged);
  EXPECT_GT(first.missed, 0u);
  size_t items = 0;
  RecvResult<RemoteTerminalEvent> r;
  while ((r = sub->receiver.try_recv()).status == RecvStatus::Item) {
    ++items;
    if (r.item->kind == RemoteTerminalEvent::Kind::Exit) break;
  }
  EXPECT_EQ(items, kTerminalChannelCapacity);
  EXPECT_EQ(r.item->kind, RemoteTerminalEvent::Kind::Exit);
}

TEST_F(TerminalTest, ViewerAfterTheEndLearnsItAtOnce) {
  std::string id = spawn("printf bye");
  ASSERT_TRUE(wait_exit(id));
  auto sub = subscribe_terminal(*t.state, id);
  ASSERT_TRUE(sub);
  EXPECT_EQ(decode(json(sub->snapshot)), "bye");
  EXPECT_TRUE(sub->exited);
  EXPECT_EQ(sub->receiver.try_recv().status, RecvStatus::Empty);
  EXPECT_FALSE(subscribe_terminal(*t.state, "term-42"));
}

} // namespace
} // namespace mirevolt::testing
