/*
 * Drives real terminals through the relay. It covers pty_spawn invokes, listens on pty-data and
 * pty-exit events, input and resize frames on terminal: channels, client_left, and, as a
 * parameterized test, every way a link can end. Output is checked both in the host's
 * pty_output_buffer and in the base64 data events forwarded to a client. Each listen starts a
 * forwarder that counts as a viewer of the terminal's feed, and these viewers are counted to prove
 * that forwarders stop.
 */
#include "relay_fixture.hpp"

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

class RelayTerminals : public RelayFixture {
protected:
  // Spawns a terminal through the relay and waits until its output holds `needle`.
  std::string spawn(RelayLink& l, const std::string& command, const std::string& needle,
                    uint64_t id = 1) {
    l.send_msg("c1", "proxy", invoke(id, "pty_spawn", {{"cwd", ""}, {"command", command}}));
    auto r = wait_frame(l, reply_to("c1", id));
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ((*r)["payload"]["type"], "result") << r->dump();
    // A successful spawn answers with the new terminal's id as its data.
    std::string term = (*r)["payload"]["data"];
    EXPECT_TRUE(eventually([&] {
      auto out = pty_output_buffer(*state_, term);
      // An empty needle matches as soon as the terminal has an output buffer at all.
      return out && unbase64(*out).find(needle) != std::string::npos;
    }));
    return term;
  }
  // Decoded output of every data event for `client` and `event` seen within `limit`.
  std::string collect(RelayLink& l, const std::string& client, const std::string& event,
                      const std::string& until,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Output may arrive split across several events, so decoded pieces are gathered until `until`
    // appears or the deadline passes, in 200 ms waits.
    while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto f = wait_frame(l, event_for(client, event), std::chrono::milliseconds(200));
      if (f) out += unbase64((*f)["payload"]["payload"]);
    }
    return out;
  }
};

} // namespace

TEST_F(RelayTerminals, SpawnListenTypeAndExit) {
  auto l = start_link();
  ASSERT_TRUE(l);
  l->send_msg("c1", "proxy", invoke(1, "pty_spawn", {{"cwd", ""}, {"command", "printf hi; cat"}}));
  std::optional<json> created, r;
  auto is_created = [](const json& v) {
    return v.value("relay", "") == "broadcast" && v["payload"].value("event", "") == "pty-created";
  };
  auto is_reply = reply_to("c1", 1);
  // The pty-created broadcast and the reply can arrive in either order, so one predicate records
  // both and matches only once both are seen.
  ASSERT_TRUE(wait_frame(*l, [&](const json& v) {
    if (is_created(v)) created = v;
    if (is_reply(v)) r = v;
    return created && r;
  }));
  std::string term = (*r)["payload"]["data"];
  EXPECT_EQ((*created)["payload"]["payload"]["id"], term);
  ASSERT_TRUE(eventually([&] {
    auto out = pty_output_buffer(*state_, term);
    return out && unbase64(*out).find("hi") != std::string::npos;
  }));

  l->send_msg("c1", "proxy", listen("pty-data-" + term));
  auto snapshot = wait_frame(*l, event_for("c1", "pty-data-" + term));
  ASSERT_TRUE(snapshot);
  // The first data event after a listen carries the output buffered so far, which is why "hi",
  // printed before the listen, is found in it.
  EXPECT_NE(unbase64((*snapshot)["payload"]["payload"]).find("hi"), std::string::npos);

  // Input data travels base64 encoded; cat echoes it back, so its text shows up in later data
  // events.
  l->send_msg("c1", "terminal:" + term, {{"type", "input"}, {"data", "Zm9vCg=="}});
  EXPECT_NE(collect(*l, "c1", "pty-data-" + term, "foo").find("foo"), std::string::npos);

  l->send_msg("c1", "proxy", listen("pty-exit-" + term));
  // This pause lets the exit listen register before the kill.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  l->send_msg("c1", "proxy", invoke(2, "pty_kill", {{"termId", term}}));
  auto exit = wait_frame(*l, event_for("c1", "pty-exit-" + term));
  ASSERT_TRUE(exit);
  // The exit event goes only to the listening client, as a msg whose payload is null.
  EXPECT_EQ(exit->dump(), R"({"channel":"proxy","clientId":"c1","payload":{"event":"pty-exit-)" +
                              term + R"(","payload":null,"type":"event"},"relay":"msg"})");
}

TEST_F(RelayTerminals, AListenAfterTheOutputEndedGetsTheExitAtOnce) {
  auto l = start_link();
  ASSERT_TRUE(l);
  std::string term = spawn(*l, "printf done", "done");
  ASSERT_TRUE(eventually([&] {
    auto s = state_->pty_sessions.lock();
    auto it = s->find(term);
    // The process has exited before the listen is sent, so the exit event has to come from the
    // exited state rather than from a live feed.
    return it != s->end() && it->second->exited;
  }));
  l->send_msg("c2", "proxy", listen("pty-exit-" + term));
  auto exit = wait_frame(*l, event_for("c2", "pty-exit-" + term), std::chrono::seconds(5));
  ASSERT_TRUE(exit);
  EXPECT_TRUE((*exit)["payload"]["payload"].is_null());
}

TEST_F(RelayTerminals, MissingTerminalsAndTerminalFramesSendNothingBack) {
  auto l = start_link();
  ASSERT_TRUE(l);
  std::string term = spawn(*l, "cat", "");
  l->send_msg("c1", "proxy", listen("pty-data-term-999"));
  l->send_msg("c1", "terminal:term-999", {{"type", "input"}, {"data", "bHM="}});
  // Frames for an unknown terminal, bad base64 input and a resize produce no reply, so the first
  // frame back must answer invoke 5.
  l->send_msg("c1", "terminal:" + term, {{"type", "input"}, {"data", "not base64!"}});
  l->send_msg("c1", "terminal:" + term, {{"type", "resize"}, {"rows", 40}, {"cols", 100}});
  l->send_msg("c1", "proxy", invoke(5, "nothing"));
  auto next = wait_frame(*l, [](const json& v) { return v.contains("clientId"); });
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["payload"]["id"], 5) << "only the invoke is answered";
  EXPECT_TRUE(eventually([&] {
    auto s = state_->pty_sessions.lock();
    auto it = s->find(term);
    // The resize is still applied even though it is never acknowledged.
    return it != s->end() && it->second->size.rows == 40 && it->second->size.cols == 100;
  }));
}

TEST_F(RelayTerminals, ClientLeftStopsThatClientsStreamsOnly) {
  auto l = start_link();
  ASSERT_TRUE(l);
  std::string term = spawn(*l, "cat", "");
  l->send_msg("c1", "proxy", listen("pty-data-" + term));
  // The same client listens twice, which starts a second forwarder for c1.
  l->send_msg("c1", "proxy", listen("pty-data-" + term));
  l->send_msg("c2", "proxy", listen("pty-data-" + term));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(pty_write(*state_, term, "one\n"));
  // Listening twice starts two forwarders: each item arrives twice for c1.
  std::string c1 = collect(*l, "c1", "pty-data-" + term, "one\r\none\r\none\r\none");
  EXPECT_GE(std::count(c1.begin(), c1.end(), 'o'), 4) << c1;

  l->send_json({{"relay", "client_left"}, {"clientId", "c1"}});
  l->send_json({{"relay", "client_left"}, {"clientId", "nobody"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Frames still pending from before client_left are drained, so later checks see only what
  // followed it.
  while (l->next_frame(std::chrono::milliseconds(100))) {
  }
  ASSERT_TRUE(pty_write(*state_, term, "two\n"));
  EXPECT_NE(collect(*l, "c2", "pty-data-" + term, "two").find("two"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& f : l->frames())
    if (f.find("\"clientId\":\"c1\"") != std::string::npos &&
        f.find("\"pty-data-") != std::string::npos) {
      // After client_left, no c1 data event carries "two". The unknown client "nobody" changes
      // nothing, and c2 keeps streaming.
      EXPECT_EQ(unbase64(json::parse(f)["payload"]["payload"]).find("two"), std::string::npos);
    }
}

namespace {

// Each value is one way the link can end; every one must stop the forwarders and close the socket.
enum class Ending { TcpDrop, CloseFrame, Restart, SignOut, WindowDestroyed };

class RelayOwnership : public RelayTerminals, public ::testing::WithParamInterface<Ending> {};

size_t stream_receivers(AppState& state, const std::string& term) {
  auto s = state.pty_sessions.lock();
  auto it = s->find(term);
  // A terminal that no longer exists counts as having no receivers.
  return it == s->end() ? 0 : it->second->feed->viewers();
}

} // namespace

TEST_P(RelayOwnership, EveryEndStopsTheForwardersAndClosesTheSocket) {
  auto l = start_link();
  ASSERT_TRUE(l);
  std::string term = spawn(*l, "while :; do echo tick; sleep 0.05; done", "tick");
  l->send_msg("c1", "proxy", listen("pty-data-" + term));
  l->send_msg("c2", "proxy", listen("pty-data-" + term));
  ASSERT_TRUE(wait_frame(*l, event_for("c2", "pty-data-" + term)));
  // Two receivers are expected: one forwarder for each listening client.
  ASSERT_EQ(stream_receivers(*state_, term), 2u);

  switch (GetParam()) {
  case Ending::TcpDrop:
    l->drop();
    break;
  case Ending::CloseFrame:
    l->close(1000, "done");
    break;
  case Ending::Restart:
    restart_relay(state_);
    break;
  case Ending::SignOut:
    cloud_sign_out(state_, true);
    break;
  case Ending::WindowDestroyed:
    // This aborts the relay task directly, as happens when the window is destroyed.
    abort_task(state_->relay_task);
    break;
  }
  EXPECT_TRUE(l->wait_closed(std::chrono::seconds(1)));
  EXPECT_TRUE(
      eventually([&] { return stream_receivers(*state_, term) == 0; }, std::chrono::seconds(1)));
  size_t frames = l->frames().size();
  // Frame and output sizes are captured together. Afterwards, no new frames may arrive while the
  // terminal keeps printing, which shows the forwarders stopped but the terminal was not killed.
  size_t printed = pty_output_buffer(*state_, term).value_or("").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(l->frames().size(), frames);
  EXPECT_GT(pty_output_buffer(*state_, term).value_or("").size(), printed); // it printed on
}

INSTANTIATE_TEST_SUITE_P(Endings, RelayOwnership,
                         ::testing::Values(Ending::TcpDrop, Ending::CloseFrame, Ending::Restart,
                                           Ending::SignOut, Ending::WindowDestroyed));
