#include "relay_fixture.hpp"

#include "cloud/wss_client.hpp"

#include <atomic>
#include <thread>

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

class RelayLinkTest : public RelayFixture {
protected:
  // The connection's end text, once the loop waits again.
  std::optional<std::string> ended_with(size_t wait) {
    // The argument counts the loop's recorded waits: 1 for the first link's end, 2 after a
    // reconnect. If that many waits never arrive, the link did not end and the result is empty.
    if (!sleeper_.wait_for(wait)) return std::nullopt;
    return state_->relay_last_error.copy();
  }
};

} // namespace

TEST_F(RelayLinkTest, RemoteEventsAreBroadcastAsTheyCome) {
  auto l = start_link();
  ASSERT_TRUE(l);
  state_->remote_events.send(remote_event_text("client-connected", json{{"id", "x"}}));
  // Text that is not JSON arriving between two events is dropped without ending the stream, so the
  // second event still comes as the very next frame.
  state_->remote_events.send("not json");
  state_->remote_events.send(remote_event_text("pty-destroyed", json{{"id", "t"}}));
  auto first = l->next_frame();
  ASSERT_TRUE(first);
  // A broadcast carries no clientId, and its payload nests the event name and data.
  EXPECT_EQ(
      *first,
      R"({"channel":"proxy","payload":{"event":"client-connected","payload":{"id":"x"},"type":"event"},"relay":"broadcast"})");
  auto second = l->next_frame();
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("pty-destroyed"), std::string::npos);
}

TEST_F(RelayLinkTest, FramesTheHostDoesNotUnderstandAreIgnored) {
  auto l = start_link();
  ASSERT_TRUE(l);
  // Every frame up to the last one is one the host drops without a reply. These are: non-JSON
  // text, a binary frame, a frame with no relay member, relay "welcome", an unlisten, and a msg on
  // a channel that is neither proxy nor terminal:.
  l->send_text("not json");
  l->send_binary("\x01\x02");
  l->send_json({{"channel", "proxy"}, {"payload", invoke(1, "pty_spawn")}});
  l->send_json({{"relay", "welcome"}});
  l->send_msg("c1", "proxy", {{"type", "unlisten"}, {"event", "pty-data-x"}});
  l->send_msg("c1", "other", invoke(2, "pty_spawn"));
  l->send_json({{"relay", "msg"},
                {"clientId", "c1"},
                {"channel", "proxy"},
                {"payload", invoke(3, "get_relay_status")}});
  // Because only the last frame is answered, the first frame carrying a clientId must be the error
  // for id 3.
  auto reply = wait_frame(*l, [](const json& v) { return v.contains("clientId"); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      reply->dump(),
      R"({"channel":"proxy","clientId":"c1","payload":{"data":"Unknown command: get_relay_status","id":3,"type":"error"},"relay":"msg"})");
  EXPECT_TRUE(state_->relay_connected.load());
  // No session exists, which shows the pty_spawn invokes inside the ignored frames never ran.
  EXPECT_TRUE(state_->pty_sessions.lock()->empty());
}

TEST_F(RelayLinkTest, IdsThatAreNotNonNegativeIntegersAnswerZero) {
  auto l = start_link();
  ASSERT_TRUE(l);
  l->send_msg("c1", "proxy", {{"type", "invoke"}, {"id", -1}, {"cmd", "x"}});
  l->send_msg("c1", "proxy", {{"type", "invoke"}, {"cmd", "y"}});
  // Both the negative id and the missing id are answered with id 0, so the two replies match the
  // same predicate in send order.
  auto a = wait_frame(*l, reply_to("c1", 0));
  auto b = wait_frame(*l, reply_to("c1", 0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["payload"]["data"], "Unknown command: x");
  EXPECT_EQ((*b)["payload"]["data"], "Unknown command: y");
}

TEST_F(RelayLinkTest, WithoutAnAppHandleInvokesAnswerAppNotReady) {
  auto l = start_link();
  ASSERT_TRUE(l);
  // The handle is cleared after the link is up, so the invoke reaches the relay and is answered
  // with an error instead of running.
  state_->app_handle.set(nullptr);
  l->send_msg("c1", "proxy", invoke(4, "pty_spawn"));
  auto r = wait_frame(*l, reply_to("c1", 4));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["payload"]["data"], "App not ready");
}

TEST_F(RelayLinkTest, InvokesRunOneAtATimeAndAThrowingCommandKeepsTheLink) {
  std::atomic<int> running{0}, most{0};
  // The replacement invoker counts calls in flight; `most` keeps the highest count. A final value
  // of 1 shows that invokes from both clients ran strictly one at a time.
  set_relay_invoker([&](const AppStatePtr&, const AppHandlePtr&, const std::string& cmd,
                        const json& args) -> Result<ordered_json> {
    int now = ++running;
    most = std::max(most.load(), now);
    // While "slow" sleeps for 300 ms, the later invokes are already queued. Had any run beside it,
    // `running` would have reached 2.
    if (cmd == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --running;
    // `running` is decremented before the throw so the count stays balanced. The message holds the
    // invalid byte \xff, and the error reply must carry it as the replacement character.
    if (cmd == "throw") throw std::runtime_error("boom \xff");
    return ordered_json(cmd + dump_json(args));
  });
  auto l = start_link();
  ASSERT_TRUE(l);
  l->send_msg("c1", "proxy", invoke(1, "slow"));
  l->send_msg("c1", "proxy", invoke(2, "fast", {{"a", 1}}));
  l->send_msg("c2", "proxy", invoke(3, "throw"));
  l->send_msg("c2", "proxy",
              {{"type", "invoke"}, {"id", 4}, {"cmd", "nullargs"}, {"args", nullptr}});
  std::vector<json> replies;
  for (int i = 0; i < 4; ++i) {
    auto f = wait_frame(*l, [](const json& v) { return v.contains("clientId"); });
    ASSERT_TRUE(f);
    replies.push_back(*f);
  }
  // Replies come back in send order because invokes are serialized: slow id 1 arrives first, even
  // though fast id 2 would have finished sooner.
  EXPECT_EQ(replies[0]["payload"]["id"], 1);
  EXPECT_EQ(replies[1]["payload"],
            (json{{"data", "fast{\"a\":1}"}, {"id", 2}, {"type", "result"}}));
  EXPECT_EQ(replies[2]["payload"]["type"], "error");
  EXPECT_EQ(replies[2]["payload"]["data"], "boom \xEF\xBF\xBD");
  // Null args reach the invoker as null, and dump_json writes them as "null".
  EXPECT_EQ(replies[3]["payload"]["data"], "nullargsnull");
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(state_->relay_connected.load());
}

TEST_F(RelayLinkTest, HalfAFrameThenADropEndsTheStreamAndReconnects) {
  auto l = start_link();
  ASSERT_TRUE(l);
  // The peer sends part of a frame and then drops the TCP connection.
  l->half_frame_then_drop();
  EXPECT_EQ(ended_with(1), "Relay stream ended unexpectedly");
  EXPECT_TRUE(logged("Relay stream ended unexpectedly"));
  // The end text is logged twice: once on its own, and once prefixed with "Relay connection
  // failed: ".
  EXPECT_TRUE(logged("Relay connection failed: Relay stream ended unexpectedly"));
  EXPECT_FALSE(state_->relay_connected.load());
  sleeper_.release();
  // Releasing the back-off wait lets the loop reconnect; a second host link proves that it did.
  EXPECT_TRUE(cloud_->wait_host_link(2));
}

TEST_F(RelayLinkTest, AFrameAboveTheCapEndsTheLinkUnprocessed) {
  auto l = start_link();
  ASSERT_TRUE(l);
  // The frame is one byte over kRelayReadMessageMax.
  l->send_text_of_size(kRelayReadMessageMax + 1);
  EXPECT_EQ(ended_with(1), "Relay stream ended unexpectedly");
  // The 1009 close frame goes out first, but the reset of a socket closed with unread data
  // may discard it before the stand-in reads it.
  EXPECT_TRUE(l->wait_closed());
  // No reply was sent, so the oversized message was never processed.
  EXPECT_TRUE(l->frames().empty());
  sleeper_.release();
  EXPECT_TRUE(cloud_->wait_host_link(2));
}

TEST_F(RelayLinkTest, AFrameOfTheCapIsRead) {
  auto l = start_link();
  ASSERT_TRUE(l);
  std::string big =
      R"({"relay":"msg","clientId":"c1","channel":"proxy","payload":{"type":"invoke","id":9,"cmd":"x","pad":")";
  // The padding makes the frame exactly the cap. The closing `"}}` takes three characters, hence
  // the -3: prefix + (max - prefix - 3) + 3 = max.
  big += std::string(kRelayReadMessageMax - big.size() - 3, 'p') + "\"}}";
  ASSERT_EQ(big.size(), kRelayReadMessageMax);
  l->send_text(big);
  auto r = wait_frame(*l, reply_to("c1", 9));
  ASSERT_TRUE(r);
  EXPECT_TRUE(state_->relay_connected.load());
}

TEST_F(RelayLinkTest, CloseFramesGiveTheirTexts) {
  auto l = start_link();
  ASSERT_TRUE(l);
  l->close(4001, "bye");
  // The close frame's code and reason both appear in the end text.
  EXPECT_EQ(ended_with(1), "Relay socket closed: code=4001 reason=bye");
  EXPECT_TRUE(logged("Relay socket closed: code=4001 reason=bye"));
  EXPECT_TRUE(logged("Relay connection failed: Relay socket closed: code=4001 reason=bye"));
  sleeper_.release();
  auto second = cloud_->wait_host_link(2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return state_->relay_connected.load(); }));
  // A close frame with no status code gives the shorter text without code or reason.
  second->close_without_code();
  EXPECT_EQ(ended_with(2), "Relay socket closed");
}

TEST_F(RelayLinkTest, ACloseReasonWithInvalidUtf8NeverEndsTheLoop) {
  auto l = start_link();
  ASSERT_TRUE(l);
  // The close reason is not valid UTF-8.
  l->close(4002, "bad \xff\xfe");
  auto text = ended_with(1);
  ASSERT_TRUE(text);
  // Refused as a protocol fault by the WebSocket layer; whatever arrived, the texts stay JSON.
  json status = json::parse(status_text());
  EXPECT_FALSE(status["connected"]);
  // Requests to this route are counted before the reconnect. One more afterwards shows the loop
  // kept running past the bad close.
  size_t beats = cloud_->requests_to("/api/instances/").size();
  sleeper_.release();
  ASSERT_TRUE(cloud_->wait_host_link(2));
  EXPECT_TRUE(cloud_->wait_requests("/api/instances/", beats + 1));
}

TEST_F(RelayLinkTest, AHalfOpenLinkEndsAtTheIdleLimit) {
  // The idle limit is shortened to 1 s so a silent peer ends the link within the first wait.
  tweak([](CloudSettings& s) { s.relay_idle_timeout = std::chrono::milliseconds(1000); });
  auto l = start_link();
  ASSERT_TRUE(l);
  l->stall();
  EXPECT_EQ(ended_with(1), "Relay stream ended unexpectedly");
  EXPECT_FALSE(state_->relay_connected.load());
}

TEST_F(RelayLinkTest, APeerThatStopsReadingWhileItSendsEndsTheLink) {
  tweak([](CloudSettings& s) { s.relay_idle_timeout = std::chrono::milliseconds(1000); });
  auto l = start_link();
  ASSERT_TRUE(l);
  l->stall();
  // The peer goes on sending, so the link never idles on the read side, while what the host
  // owes it piles up.
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    // Six 512 KiB events every 200 ms add about 3 MiB per round, so the host's unsent output
    // outgrows the socket buffers quickly.
    const json big = {{"data", std::string(512 * 1024, 'x')}};
    while (!done) {
      // The keepalive frames keep the read side busy, so the idle limit never fires; only the
      // stalled send side can end the link.
      l->send_json({{"relay", "keepalive"}});
      for (int i = 0; i < 6; ++i)
        state_->remote_events.send(remote_event_text("bulk", big));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto ended = ended_with(1);
  done = true;
  feeder.join();
  // The "1 s" in the text follows from the 1000 ms limit set above.
  const std::string reason = "Nothing could be sent for 1 s; the peer stopped reading";
  EXPECT_EQ(ended, reason);
  EXPECT_TRUE(logged("Relay connection failed: " + reason));
  EXPECT_EQ(json::parse(status_text())["lastError"], reason);
  EXPECT_FALSE(state_->relay_connected.load());
  sleeper_.release();
  ASSERT_TRUE(cloud_->wait_host_link(2));
  EXPECT_TRUE(eventually([&] { return state_->relay_connected.load(); }));
}

TEST_F(RelayLinkTest, KeepAlivePingsHoldAnIdleLinkOpen) {
  // The test sleeps 3.5 s, more than twice the 1.5 s idle limit. The link stays up, at least two
  // pings are counted and no back-off wait is recorded, which together show the pings keep the
  // link alive.
  tweak([](CloudSettings& s) { s.relay_idle_timeout = std::chrono::milliseconds(1500); });
  auto l = start_link();
  ASSERT_TRUE(l);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE(state_->relay_connected.load());
  EXPECT_GE(l->pings(), 2u);
  EXPECT_TRUE(sleeper_.waits().empty());
}

TEST_F(RelayLinkTest, ReauthChallengesAreAnsweredWithAFreshUnboundProof) {
  auto l = start_link();
  ASSERT_TRUE(l);
  for (const char* id : {"ch-1", "ch-2"}) {
    l->send_json({{"relay", "reauth_challenge"}, {"challengeId", id}});
    auto f =
        wait_frame(*l, [](const json& v) { return v.value("relay", "") == "reauth_response"; });
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["challengeId"], id);
    ProofCheck check = cloud_->check_reauth_response(f->dump(), *l);
    EXPECT_TRUE(check.ok()) << check.failure;
  }
  EXPECT_TRUE(logged("Responding to reauth_challenge"));

  // An empty challengeId is only logged, never answered.
  l->send_json({{"relay", "reauth_challenge"}, {"challengeId", ""}});
  EXPECT_TRUE(logged("Received reauth_challenge with empty challengeId"));
  // Removing the stored key leaves the next challenge unanswerable, but the link stays connected.
  store_->remove(kInstanceKeyEntry);
  l->send_json({{"relay", "reauth_challenge"}, {"challengeId", "ch-3"}});
  EXPECT_TRUE(logged("Cannot respond to reauth_challenge: no private key"));
  EXPECT_TRUE(state_->relay_connected.load());
}

TEST_F(RelayLinkTest, NoTokenKeyOrProofReachesTheLogStatusOrEvents) {
  // The first host link attempt is refused with 401. That failure's handling also passes through
  // the log, the status and events before a later link succeeds.
  cloud_->script("GET", CloudStandIn::kHostLinkRoute, Reply::refuse(401, "scripted"));
  link();
  restart_relay(state_);
  // The first back-off wait shows the refused attempt was fully handled before the sleeper is
  // released.
  ASSERT_TRUE(sleeper_.wait_for(1));
  sleeper_.release();
  auto l = cloud_->wait_host_link(1);
  ASSERT_TRUE(l);
  l->send_json({{"relay", "reauth_challenge"}, {"challengeId", "ch"}});
  ASSERT_TRUE(
      wait_frame(*l, [](const json& v) { return v.value("relay", "") == "reauth_response"; }));
  l->close(4001, "bye");
  ASSERT_TRUE(sleeper_.wait_for(2));
  std::vector<std::string> texts = recent();
  texts.push_back(relay_log_file());
  texts.push_back(status_text());
  for (auto& e : events_->events())
    texts.push_back(e.name + dump_json(e.payload));
  for (auto& r : cloud_->requests_to("/api/instances/"))
    texts.push_back(r.body);
  for (auto& f : l->frames())
    if (f.find("reauth_response") == std::string::npos) texts.push_back(f);
  expect_no_secret(cloud_->secrets(), texts);
}
