#include "relay_client_fixture.hpp"

#include "pty/output_flow.hpp"
#include "support/printable_check.hpp"

#include <set>
#include <thread>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

class RelayClient : public RelayClientFixture {
protected:
  void SetUp() override {
    RelayClientFixture::SetUp();
    enroll();
  }
  // The payloads of the events named prefix + `name`.
  std::vector<json> payloads(const std::string& session, const std::string& name) {
    // Keeps the events in the order they were recorded, which several tests compare against the
    // order they were sent.
    std::vector<json> out;
    for (auto& e : events_->named(prefix(session) + name))
      out.push_back(e.payload);
    return out;
  }
};

TEST_F(RelayClient, InvokesCarryIdsFromOneAndRepliesCompleteTheirOwnCall) {
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  // 36 characters with a 4 at index 14 is the layout of a version 4 UUID.
  EXPECT_EQ(s.size(), 36u);
  EXPECT_EQ(s[14], '4');

  auto first = invoke(s, "list_running_terminals", {{"b", 1}, {"a", nullptr}});
  auto f1 = link->next_frame();
  ASSERT_TRUE(f1);
  // Keys in args come out sorted, and the first invoke of a session has id 1.
  EXPECT_EQ(*f1, R"({"channel":"proxy","payload":{"args":{"a":null,"b":1},)"
                 R"("cmd":"list_running_terminals","id":1,"type":"invoke"}})");
  auto second = invoke(s, "get_config", nullptr);
  EXPECT_EQ(frame_of(*link)["payload"]["id"], 2);

  // Answering the second call first shows that a reply completes the call with its id, not the
  // oldest one waiting.
  link->send_json(result(2, "two"));
  Answer b = get(second);
  EXPECT_EQ(b.value, "two");
  EXPECT_FALSE(ready(first, 100ms));
  link->send_json(result(1, {{"x", 1}}));
  EXPECT_EQ(get(first).value, (json{{"x", 1}}));
}

TEST_F(RelayClient, ReplyShapes) {
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  struct Row {
    json payload;
    bool ok;
    json value;
    std::string error;
  };
  // A result without data completes with null. An error uses its data as the text only when that
  // data is a string, and uses Unknown error otherwise.
  std::vector<Row> rows = {
      {{{"type", "result"}}, true, nullptr, ""},
      {{{"type", "result"}, {"data", {1, 2}}}, true, {1, 2}, ""},
      {{{"type", "error"}, {"data", "Terminal not found"}}, false, nullptr, "Terminal not found"},
      {{{"type", "error"}, {"data", {{"message", "x"}}}}, false, nullptr, "Unknown error"},
      {{{"type", "error"}}, false, nullptr, "Unknown error"},
  };
  uint64_t id = 0;
  for (auto& row : rows) {
    auto f = invoke(s, "get_config");
    // The id is read from each sent frame, because it grows by one with every invoke in this
    // session.
    id = frame_of(*link)["payload"]["id"].get<uint64_t>();
    json p = row.payload;
    p["id"] = id;
    // Ignored on the way: a control message carrying the same payload, and a client id.
    link->send_json({{"relay", "client_left"}, {"channel", "proxy"}, {"payload", p}});
    link->send_json({{"channel", "other"}, {"payload", p}});
    EXPECT_FALSE(ready(f, 50ms)) << row.payload.dump();
    // A clientId next to the proxy payload does not stop the reply from counting.
    link->send_json({{"channel", "proxy"}, {"clientId", "c9"}, {"payload", p}});
    Answer a = get(f);
    EXPECT_EQ(a.is_ok(), row.ok) << row.payload.dump();
    if (row.ok)
      EXPECT_EQ(a.value, row.value);
    else
      EXPECT_EQ(a.error, row.error);
  }
}

TEST_F(RelayClient, ControlMessagesAndEventNames) {
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  // Only a boolean true counts as online. A missing value and the string true both give false, and
  // host_status with 1 gives false.
  link->send_json({{"relay", "welcome"}});
  link->send_json({{"relay", "welcome"}, {"hostOnline", "true"}});
  link->send_json({{"relay", "welcome"}, {"hostOnline", true}});
  link->send_json({{"relay", "host_status"}, {"online", 1}});
  link->send_json({{"relay", "host_status"}, {"online", true}});
  // The reauth challenge, the non-JSON text and the binary frame raise no event, as the lists
  // below show.
  link->send_json({{"relay", "reauth_challenge"}, {"challengeId", "x"}});
  link->send_text("not json");
  link->send_binary("\x01\x02");
  // A proxied event's name becomes the suffix after the session prefix. A null or non-string name
  // leaves the suffix empty, a name with a blank is dropped, and disconnected passes through like
  // any other name.
  link->send_json(event("pty-data-t1", "aGk="));
  link->send_json(event(nullptr, 5));
  link->send_json(event(7, "seven"));
  link->send_json(event("has blank", 1));
  link->send_json(event("disconnected", "far"));
  link->send_json(event("last", nullptr));
  // last is sent after everything else, so once it arrives every earlier message has been handled.
  ASSERT_TRUE(events_->wait_for(prefix(s) + "last"));

  EXPECT_EQ(payloads(s, "welcome"),
            (std::vector<json>{
                {{"hostOnline", false}}, {{"hostOnline", false}}, {{"hostOnline", true}}}));
  EXPECT_EQ(payloads(s, "host-status"),
            (std::vector<json>{{{"online", false}}, {{"online", true}}}));
  std::vector<std::string> proxied;
  // Keeps the events under this session's prefix other than welcome and host-status.
  for (auto& e : events_->events())
    if (e.name.rfind(prefix(s), 0) == 0 && e.name.find("welcome") == std::string::npos &&
        e.name.find("host-status") == std::string::npos)
      proxied.push_back(e.name.substr(prefix(s).size()) + "=" + e.payload.dump());
  EXPECT_EQ(proxied, (std::vector<std::string>{"pty-data-t1=\"aGk=\"", "=5", "=\"seven\"",
                                               "disconnected=\"far\"", "last=null"}));
}

TEST_F(RelayClient, ACloseFrameEndsTheLinkButKeepsTheSession) {
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  auto waiting = invoke(s, "get_config");
  ASSERT_TRUE(link->next_frame());
  // A normal close frame fails the waiting call, reports reason closed and leaves the session
  // registered.
  link->close(1000, "bye");
  EXPECT_EQ(get(waiting).error, "Relay client disconnected");
  ASSERT_TRUE(events_->wait_for(prefix(s) + "disconnected"));
  // The pause gives any second disconnected event time to appear before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(payloads(s, "disconnected"), (std::vector<json>{{{"reason", "closed"}}}));
  EXPECT_EQ(sessions(), 1u);

  // The kept session has no link, so listen fails when sending. Disconnect then removes the
  // session, and later calls find no session.
  Answer listen = call("relay_client_listen", {{"sessionId", s}, {"event", "pty-data-t1"}});
  EXPECT_TRUE(listen.error.starts_with("Failed to send listen: ")) << listen.error;
  Answer gone = call("relay_client_disconnect", {{"sessionId", s}});
  EXPECT_TRUE(gone.is_ok());
  EXPECT_EQ(gone.value, nullptr);
  EXPECT_EQ(call("relay_client_disconnect", {{"sessionId", s}}).error,
            "Relay client session not found");
  auto after = invoke(s, "get_config");
  EXPECT_EQ(get(after).error, "Relay client session not found");
}

TEST_F(RelayClient, AnAbruptDropIsAnError) {
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  auto waiting = invoke(s, "get_config");
  ASSERT_TRUE(link->next_frame());
  // Losing the connection without a close frame reports reason error instead of closed.
  link->drop();
  EXPECT_EQ(get(waiting).error, "Relay client disconnected");
  ASSERT_TRUE(events_->wait_for(prefix(s) + "disconnected"));
  EXPECT_EQ(payloads(s, "disconnected"), (std::vector<json>{{{"reason", "error"}}}));
}

TEST_F(RelayClient, DisconnectFailsWaitingInvokesEmitsNothingAndDropsTheSocket) {
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  auto waiting = invoke(s, "get_config");
  ASSERT_TRUE(link->next_frame());
  // An explicit disconnect answers null, fails the waiting call and closes the socket without a
  // close frame.
  Answer d = call("relay_client_disconnect", {{"sessionId", s}});
  EXPECT_TRUE(d.is_ok());
  EXPECT_EQ(d.value, nullptr);
  EXPECT_EQ(get(waiting).error, "Relay client disconnected");
  EXPECT_TRUE(link->wait_closed());
  EXPECT_FALSE(link->peer_close_code()) << "no close frame";
  std::this_thread::sleep_for(100ms);
  // No event is raised under the prefix, not even disconnected, and the session is gone.
  EXPECT_TRUE(event_names(prefix(s)).empty());
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(RelayClient, AReplyAfterTheLimitIsDropped) {
  invoke_limit(300ms);
  std::shared_ptr<RelayLink> link;
  std::string session = connect(link);
  ASSERT_TRUE(link);
  auto late = invoke(session, "get_config");
  ASSERT_TRUE(link->next_frame());
  // Still pending at 150 ms, half the limit.
  EXPECT_FALSE(ready(late, 150ms));
  EXPECT_EQ(get(late).error, "Relay invoke timed out after 30s");
  // The late reply to id 1 is dropped, and the next invoke takes id 2 instead of reusing an id.
  link->send_json(result(1, "late"));
  auto next = invoke(session, "get_config");
  EXPECT_EQ(frame_of(*link)["payload"]["id"], 2);
  link->send_json(result(2, "on time"));
  EXPECT_EQ(get(next).value, "on time");
}

TEST_F(RelayClient, FiftyConcurrentInvokesGoOutAsWholeFrames) {
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  std::vector<std::future<Answer>> calls;
  std::string big(20000, 'x');
  for (int i = 0; i < 50; ++i)
    calls.push_back(invoke(s, "save_file_cmd", {{"n", i}, {"content", big}}));
  std::set<uint64_t> ids;
  for (int i = 0; i < 50; ++i) {
    json f = frame_of(*link);
    ASSERT_TRUE(f.is_object()) << "frame " << i << " is not one whole JSON object";
    ASSERT_EQ(f["payload"]["args"]["content"], big);
    uint64_t id = f["payload"]["id"];
    ids.insert(id);
    // Each reply echoes the frame's n, so every future must get its own index back.
    link->send_json(result(id, f["payload"]["args"]["n"]));
  }
  EXPECT_EQ(ids.size(), 50u);
  // The ids run from 1 to 50 with none repeated.
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(get(calls[i]).value, i);
}

TEST_F(RelayClient, FortyWaitingInvokesHoldNoThread) {
  cloud_->set_instances(R"([{"id":"inst-9","os":"linux"}])");
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  std::vector<std::future<Answer>> silent;
  for (int i = 0; i < 40; ++i)
    silent.push_back(invoke(s, "get_config"));
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(link->next_frame());
  // With 40 invokes waiting unanswered, another command must still be answered within 10 s, so
  // waiting invokes hold no dispatcher thread.
  auto devices = start("get_cloud_devices", json::object());
  ASSERT_TRUE(ready(devices, 10s)) << "a spawned command waited behind the invokes";
  EXPECT_EQ(devices.get().value, json::parse(R"([{"id":"inst-9","os":"linux"}])"));
  for (auto& f : silent)
    EXPECT_FALSE(ready(f));
}

TEST_F(RelayClient, TenThousandOutputFramesArriveInOrder) {
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  // Sends 10000 data events and then an exit; awaiting the exit shows that everything before it
  // came through.
  for (int i = 0; i < 10000; ++i)
    link->send_json(event("pty-data-t1", std::to_string(i)));
  link->send_json(event("pty-exit-t1", nullptr));
  ASSERT_TRUE(events_->wait_for(prefix(s) + "pty-exit-t1", 30s));
  auto data = payloads(s, "pty-data-t1");
  ASSERT_EQ(data.size(), 10000u);
  for (int i = 0; i < 10000; ++i)
    ASSERT_EQ(data[i], std::to_string(i)) << i;
}

TEST_F(RelayClient, RepliesPassOutputThePageHasNotTaken) {
  // Reading the output the page has not taken yet counts against the limit: on a loaded
  // machine that alone takes several hundred milliseconds.
  invoke_limit(2s);
  // A page that takes nothing until told.
  std::mutex m;
  std::vector<std::function<void()>> untaken;
  std::atomic<size_t> shown{0};
  // The page records each take callback instead of calling it, so no output is taken until the
  // loop below calls them.
  app_->deliver_output = [&](const std::string&, const json&, std::function<void()> taken) {
    std::lock_guard g(m);
    untaken.push_back(std::move(taken));
    ++shown;
  };
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  std::string chunk(64 * 1024, 'A');
  for (int i = 0; i < 200; ++i) // 12.5 MiB: beyond what the page and the reader hold
    link->send_json(event("pty-data-t1", chunk));
  // The page holds the flow's high mark, then the reader stops reading once its own share is
  // full.
  const size_t held = kOutputHighWater / chunk.size();
  // With 64 KiB chunks, held is the high mark divided by 65536. shown must reach it and then stay
  // there for half a second, which shows the reader stopped.
  ASSERT_TRUE(eventually([&] { return shown.load() >= held; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(shown.load(), held);

  // A reply behind that output: the invoke's time limit stands still while the reader waits.
  auto waiting = invoke(s, "get_config");
  ASSERT_TRUE(link->next_frame());
  link->send_json(result(1, "reply"));
  // Three seconds is past the 2 s limit, yet the call has neither its reply nor a timeout.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(ready(waiting));

  // The page catches up: everything arrives in order, then the reply.
  for (int round = 0; round < 4000 && shown.load() < 200; ++round) {
    // The recorded callbacks are taken out under the lock and called outside it, so deliveries
    // made meanwhile can record new callbacks.
    std::vector<std::function<void()>> now;
    {
      std::lock_guard g(m);
      now.swap(untaken);
    }
    for (auto& t : now)
      t();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(shown.load(), 200u);
  EXPECT_EQ(get(waiting).value, "reply");
  // Callbacks still recorded are called before the test ends, so no delivery stays waiting on the
  // page.
  std::lock_guard g(m);
  for (auto& t : untaken)
    t();
}

// Events of any shape count by their size against the reader's read-ahead: behind output the
// page has not taken, large objects fill it as output would, and the reader stops reading.
TEST_F(RelayClient, ObjectEventsCountByTheirSizeAgainstTheReadAhead) {
  std::mutex m;
  std::vector<std::function<void()>> untaken;
  std::atomic<size_t> shown{0};
  app_->deliver_output = [&](const std::string&, const json&, std::function<void()> taken) {
    std::lock_guard g(m);
    untaken.push_back(std::move(taken));
    ++shown;
  };
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  std::string chunk(64 * 1024, 'A');
  const size_t held = kOutputHighWater / chunk.size();
  // The page takes the flow's high mark; one more chunk waits in front of everything after it.
  for (size_t i = 0; i <= held; ++i)
    link->send_json(event("pty-data-t1", chunk));
  // held chunks are shown, and the one extra chunk waits in the reader in front of what follows.
  ASSERT_TRUE(eventually([&] { return shown.load() >= held; }));
  // 48 MiB of objects, far beyond the read-ahead and the socket's buffers, then a reply.
  const json blob = {{"blob", std::string(512 * 1024, 'B')}};
  const size_t objects = 96;
  for (size_t i = 0; i < objects; ++i)
    link->send_json(event("status", blob));
  auto waiting = invoke(s, "get_config");
  auto sent = link->next_frame();
  ASSERT_TRUE(sent);
  // The reply uses the id read from the sent frame.
  link->send_json(result(json::parse(*sent)["payload"]["id"].get<uint64_t>(), "reply"));
  // The reader holds its share of the objects and reads no further: the reply waits unread.
  EXPECT_FALSE(ready(waiting, 3s)) << "the reader read on past its read-ahead";
  // No status event has been shown: the objects wait behind the held chunk.
  EXPECT_EQ(payloads(s, "status").size(), 0u);

  // The page catches up: every object arrives, then the reply.
  for (int round = 0; round < 4000 && !ready(waiting); ++round) {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard g(m);
      now.swap(untaken);
    }
    for (auto& t : now)
      t();
    std::this_thread::sleep_for(5ms);
  }
  // Once the page takes everything, the reply arrives and all 96 status events are shown.
  EXPECT_EQ(get(waiting).value, "reply");
  EXPECT_EQ(payloads(s, "status").size(), objects);
  std::lock_guard g(m);
  for (auto& t : untaken)
    t();
}

// The far side's error text reaches the caller, which shows it and may store it in the cloud,
// as every cloud text does: at most 512 bytes, printable, without a token this desktop holds.
TEST_F(RelayClient, ErrorRepliesAreBoundedPrintableAndWithoutTokens) {
  // Each row sends an error reply and checks the resulting text. It must be at most 512 bytes and
  // printable, start as the row expects and leave out the session's controller token. It must also
  // be cut before the TAIL placed after 2 MiB.
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  auto token = state_->controller_token.copy();
  ASSERT_TRUE(token);
  // fffd holds the replacement character that the expected texts show in place of each control
  // character or separator.
  const std::string fffd = "\xef\xbf\xbd";
  struct Row {
    std::string name;
    std::string data;
    std::string start;
  } rows[] = {
      {"every control character, 2 MiB",
       "denied" + every_control_character() + std::string(2u << 20, 'A') + "TAIL", "denied" + fffd},
      {"separators",
       "bad\xe2\x80\xa8line\xc2\x85next\xc2\x9b"
       "31m",
       "bad" + fffd + "line" + fffd + "next" + fffd + "31m"},
      {"echoed token", "refused " + token->token + " here", "refused [token] here"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto f = invoke(s, "get_config");
    auto sent = link->next_frame();
    ASSERT_TRUE(sent);
    uint64_t id = json::parse(*sent)["payload"]["id"].get<uint64_t>();
    link->send_json(
        {{"channel", "proxy"}, {"payload", {{"type", "error"}, {"id", id}, {"data", row.data}}}});
    Answer a = get(f);
    ASSERT_FALSE(a.is_ok());
    expect_printable(a.error, 512, row.name);
    EXPECT_EQ(a.error.rfind(row.start, 0), 0u) << a.error.substr(0, 80);
    EXPECT_EQ(a.error.find(token->token), std::string::npos);
    EXPECT_EQ(a.error.find("TAIL"), std::string::npos);
  }
}

TEST_F(RelayClient, AnInvokeWaitingOnASilentRelayTimesOutWhileTheReaderRuns) {
  // With a 200 ms limit and no reply, the call times out while the reader is still running.
  invoke_limit(200ms);
  std::shared_ptr<RelayLink> link;
  std::string s = connect(link);
  ASSERT_TRUE(link);
  auto waiting = invoke(s, "get_config");
  EXPECT_EQ(get(waiting).error, "Relay invoke timed out after 30s");
}

TEST_F(RelayClient, TheHandshakeCarriesTheControllerCredentials) {
  std::shared_ptr<RelayLink> link;
  // An id with a slash, a space and é checks that each of them is percent-encoded, é as its two
  // UTF-8 bytes.
  std::string s = connect(link, "a/b é");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->instance_id(), "a/b é");
  auto seen = cloud_->requests_to("/ws/client/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ws/client/a%2Fb%20%C3%A9");
  EXPECT_EQ(seen[0].header("Host"), cloud_->host());
  EXPECT_EQ(seen[0].sni, "localhost");
  EXPECT_EQ(seen[0].header_count("Content-Type"), 0u);
}

TEST_F(RelayClient, RefusedConnectionsRegisterNothing) {
  struct Row {
    std::string name;
    std::string instance;
    std::function<void()> arrange;
    std::string error_start;
  };
  std::vector<Row> rows = {
      {"empty id", "", [] {}, "Invalid identifier: "},
      {"dot", ".", [] {}, "Invalid identifier: ."},
      {"dot dot", "..", [] {}, "Invalid identifier: .."},
      {"401", "inst-1",
       [&] { cloud_->script("GET", CloudStandIn::kClientLinkRoute, Reply::json(401, "{}")); },
       "Relay client connection failed: "},
      {"untrusted certificate", "inst-1",
       [&] {
         CloudSettings st = cloud_settings();
         st.relay_host = cloud_->add_listener(ServerCert::UnknownCa);
         set_cloud_settings(st);
       },
       "Relay client connection failed: "},
      {"stalled handshake", "inst-1",
       [&] {
         CloudSettings st = cloud_settings();
         st.relay_connect_timeout = 300ms;
         set_cloud_settings(st);
         Reply stall;
         stall.action = Reply::Action::NoAnswer;
         cloud_->script("GET", CloudStandIn::kClientLinkRoute, stall);
       },
       "Relay client connection failed: "},
  };
  for (auto& row : rows) {
    // Each row starts from fresh settings, so an earlier row's relay host or timeout does not
    // carry over.
    set_cloud_settings(settings_for(*cloud_));
    row.arrange();
    size_t before = cloud_->requests_to("/ws/client").size();
    Answer a = call("relay_client_connect", {{"instanceId", row.instance}});
    EXPECT_TRUE(a.error.starts_with(row.error_start)) << row.name << ": " << a.error;
    EXPECT_EQ(sessions(), 0u) << row.name;
    // Only malformed ids are checked to send no request; the other rows fail after trying to
    // connect.
    if (row.error_start.starts_with("Invalid")) {
      EXPECT_EQ(cloud_->requests_to("/ws/client").size(), before) << row.name;
    }
  }
  EXPECT_EQ(cloud_->client_links().size(), 0u);
}

using RelayClientWithoutKey = RelayClientFixture;

TEST_F(RelayClientWithoutKey, ConnectOpensNothing) {
  // This fixture skips enrolling, so there is no controller key. Connect fails with that text, no
  // request is made and no session is kept.
  Answer a = call("relay_client_connect", {{"instanceId", "inst-1"}});
  EXPECT_EQ(a.error, std::string(kNoControllerKey));
  EXPECT_TRUE(cloud_->requests().empty());
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(RelayClient, ArgumentsAreCheckedBeforeAnythingRuns) {
  // A missing args key is refused by the argument check. An args of null counts as given, so that
  // call goes on to the session lookup.
  EXPECT_TRUE(call("relay_client_invoke", {{"sessionId", "x"}, {"cmd", "y"}})
                  .error.find("missing required key args") != std::string::npos);
  EXPECT_EQ(
      call("relay_client_invoke", {{"sessionId", "x"}, {"cmd", "y"}, {"args", nullptr}}).error,
      "Relay client session not found");
  // Listen with an unknown session is refused the same way.
  EXPECT_EQ(call("relay_client_listen", {{"sessionId", "x"}, {"event", "e"}}).error,
            "Relay client session not found");
}

} // namespace
