// The proxy socket against the real server: a Beast client with the cookie of a real login.
#include "remote/proxy_socket.hpp"
#include "remote_fixture.hpp"
#include "support/pool_gate.hpp"
#include "support/resident.hpp"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

class ProxySocketTest : public LoggedInTest {
protected:
  int open_proxy(WsClient& ws, const std::string& query = "", int recv_buffer = 0) {
    return ws.connect(port, "/ws/proxy" + query, {{"Cookie", cookie}, {"Origin", own_origin(port)}},
                      "127.0.0.1", recv_buffer);
  }

  // Opens a socket and reads its own "client-connected"; answers the client id.
  std::string connect_client(WsClient& ws, const std::string& query = "") {
    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void, and this helper returns the id.
    EXPECT_EQ(open_proxy(ws, query), 101);
    auto first = ws.read();
    EXPECT_TRUE(first);
    // When no frame came, the empty id lets the caller go on and fail on its own checks instead of
    // reading an absent value.
    if (!first) return {};
    // Text that is not JSON becomes a null value, so the event check below fails and prints the
    // raw frame.
    json j = parse_json(*first).value_or(json());
    EXPECT_EQ(j["event"], "client-connected") << *first;
    return j["payload"]["clientId"].get<std::string>();
  }

  // Frames until (and with) the first that `done` accepts; empty when none came.
  static std::vector<json> read_until(WsClient& ws, const std::function<bool(const json&)>& done) {
    // Frames that do not parse are skipped and not collected. Only parsed frames reach `done`.
    std::vector<json> frames;
    while (auto text = ws.read()) {
      auto parsed = parse_json(*text);
      if (!parsed) continue;
      frames.push_back(*parsed);
      if (done(frames.back())) return frames;
    }
    // If the socket ends before `done` accepts a frame, the frames read so far are dropped.
    // Callers then see an empty vector and cannot mistake a cut-off stream for a finished one.
    return {};
  }
  static std::optional<json> reply_to(WsClient& ws, uint64_t id) {
    // Events are skipped even if they carry a matching id. A frame without an id counts as id 0,
    // so reply_to(ws, 0) takes the first non-event frame that has no id.
    auto frames = read_until(ws, [&](const json& f) {
      return f.value("type", "") != "event" && f.value("id", uint64_t{0}) == id;
    });
    if (frames.empty()) return std::nullopt;
    return frames.back();
  }
  // What arrives before the answer to a harmless invoke sent now: since every frame leaves in
  // order, anything queued earlier comes first.
  static std::vector<json> before_marker(WsClient& ws, uint64_t id = 424242) {
    // get_host_os_cmd is the marker because it only answers with the host OS. The default id
    // 424242 stays clear of the small ids these tests send.
    ws.send(R"({"id":)" + std::to_string(id) + R"(,"type":"invoke","cmd":"get_host_os_cmd"})");
    // This matches on id alone. Event frames lack an id, read as 0 here, and so never end the
    // wait.
    auto frames = read_until(ws, [&](const json& f) { return f.value("id", uint64_t{0}) == id; });
    EXPECT_FALSE(frames.empty());
    // The marker's own reply is removed, leaving only what was queued before it.
    if (!frames.empty()) frames.pop_back();
    return frames;
  }

  // Concatenates the decoded string payloads of one event name in arrival order. Non-string
  // payloads, such as the null of an exit stream, are skipped.
  static std::string stream_text(const std::vector<json>& frames, const std::string& event) {
    std::string out;
    for (const auto& f : frames)
      if (f.value("event", "") == event && f["payload"].is_string()) out += decode(f["payload"]);
    return out;
  }

  // The guard from lock() lives only until the end of this expression, so the client map is not
  // held across later waits.
  size_t client_count() { return t.state->remote_clients.lock()->size(); }
};

TEST_F(ProxySocketTest, NewClientReceivesItsOwnAnnouncement) {
  WsClient ws;
  ASSERT_EQ(open_proxy(ws, "?device_name=My%20Phone"), 101);
  auto first = ws.read();
  ASSERT_TRUE(first);
  // The ordered parse keeps the keys in wire order, so the list below checks the order the server
  // wrote them in.
  auto j = parse_ordered_json(*first);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["event"], "client-connected");
  std::vector<std::string> keys;
  for (auto& [k, v] : (*j)["payload"].items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "connectedAt", "deviceName", "ip"}));
  EXPECT_EQ((*j)["payload"]["deviceName"], "My Phone");
  EXPECT_EQ((*j)["payload"]["ip"], "127.0.0.1");
  EXPECT_EQ((*j)["payload"]["clientId"].get<std::string>().size(), 32u);

  // This waits for the desktop to see the client before asking about clients, so the count below
  // includes this socket.
  ASSERT_TRUE(t.recorder->wait_for("client-connected"));
  // Kicking an unknown id answers with an error and leaves the connected client untouched.
  EXPECT_EQ(t.call("kick_client", {{"clientId", "unknown"}}).error, "Client not found");
  EXPECT_EQ(client_count(), 1u);
}

TEST_F(ProxySocketTest, DeviceNameRows) {
  // Both a missing device_name and an unrelated parameter fall back to "Remote client". An
  // explicitly empty value stays empty.
  const std::vector<std::pair<std::string, std::string>> rows = {{"?device_name=Laptop", "Laptop"},
                                                                 {"", "Remote client"},
                                                                 {"?device_name=", ""},
                                                                 {"?other=1", "Remote client"}};
  for (const auto& [query, name] : rows) {
    WsClient ws;
    ASSERT_EQ(open_proxy(ws, query), 101);
    auto first = ws.read_json();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["payload"]["deviceName"], name) << query;
  }
}

TEST_F(ProxySocketTest, UpgradeRefusals) {
  WsClient no_cookie;
  // Without a cookie the upgrade is refused with 401.
  EXPECT_EQ(no_cookie.connect(port, "/ws/proxy", {{"Origin", "http://evil.example"}}), 401);
  WsClient foreign;
  // A valid cookie from a foreign origin is refused with 403.
  EXPECT_EQ(
      foreign.connect(port, "/ws/proxy", {{"Cookie", cookie}, {"Origin", "http://localhost:1"}}),
      403);
  // A plain GET with upgrade headers lets the 400 body be read. %FF does not decode to valid
  // UTF-8, so the query cannot be deserialized.
  HttpReply bad_query = http_get(port, "/ws/proxy?device_name=%FF",
                                 {{"Cookie", cookie},
                                  {"Connection", "Upgrade"},
                                  {"Upgrade", "websocket"},
                                  {"Sec-WebSocket-Version", "13"},
                                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(bad_query.status, 400);
  EXPECT_TRUE(bad_query.body.starts_with("Failed to deserialize query string: ")) << bad_query.body;
  // None of the refused upgrades registered a client.
  EXPECT_EQ(client_count(), 0u);
}

TEST_F(ProxySocketTest, InvokesAreAnsweredWithTheirId) {
  WsClient ws;
  connect_client(ws);
  ws.send(R"({"id":7,"type":"invoke","cmd":"get_host_os_cmd"})");
  auto r = ws.read();
  ASSERT_TRUE(r);
  // The exact text shows the result's keys written in sorted order with the request's id echoed
  // back.
  EXPECT_EQ(*r, R"({"data":"linux","id":7,"type":"result"})");
  ws.send(R"({"type":"invoke","cmd":"nope"})");
  // An invoke without an id is still answered, with id 0.
  EXPECT_EQ(ws.read().value_or(""), R"({"data":"Unknown command: nope","id":0,"type":"error"})");
  // The five-element array form [id, type, cmd, args, ...] is read like the object form. The
  // four-element array in the bad-frame rows is dropped.
  ws.send(R"([8,"invoke","get_host_os_cmd",null,null])");
  EXPECT_EQ(ws.read().value_or(""), R"({"data":"linux","id":8,"type":"result"})");
}

TEST_F(ProxySocketTest, ASlowCommandDoesNotHoldAFastOne) {
  TempDir bin;
  // A fake git that sleeps 2 s and fails, placed first on PATH, makes get_git_branch slow. Its
  // failure is answered with empty data.
  std::ofstream(bin / "git") << "#!/bin/sh\nsleep 2\nexit 1\n";
  // owner_all includes the owner's execute bit, so the shell can run the script.
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", (bin.path().string() + ":" + getenv("PATH")).c_str());
  WsClient ws;
  connect_client(ws);
  ws.send(R"({"id":1,"type":"invoke","cmd":"get_git_branch"})");
  ws.send(R"({"id":2,"type":"invoke","cmd":"get_host_os_cmd"})");
  auto first = ws.read_json();
  auto second = ws.read_json();
  ASSERT_TRUE(first && second);
  // Reply 2 arriving first shows that the socket does not serialize invokes behind the slow one.
  EXPECT_EQ((*first)["id"], 2);
  EXPECT_EQ((*second)["id"], 1);
  EXPECT_EQ((*second)["data"], "");
}

TEST_F(ProxySocketTest, DataStreamStartsWithTheReplayAndForwardsEachChunkOnce) {
  // The first line is printed before any client listens, so it can only arrive through the replay.
  std::string id = spawn("echo before-listen; while read x; do echo got-$x-done; done");
  ASSERT_TRUE(wait_output(id, "before-listen"));
  WsClient ws;
  connect_client(ws);
  std::string event = "pty-data-" + id;
  ws.send(R"({"type":"listen","event":")" + event + R"("})");
  // The first frame of the event after a listen is the replay, which equals the terminal's whole
  // buffer so far.
  auto replay = read_until(ws, [&](const json& f) { return f.value("event", "") == event; });
  ASSERT_FALSE(replay.empty());
  EXPECT_EQ(decode(replay.back()["payload"]), buffer(id));

  // A second listen to the same event sends another replay but must not double the live stream.
  ws.send(R"({"type":"listen","event":")" + event + R"("})");
  ASSERT_FALSE(
      read_until(ws, [&](const json& f) { return f.value("event", "") == event; }).empty());
  ASSERT_TRUE(t.call("pty_write", {{"termId", id}, {"data", base64_encode("one\n")}}).is_ok());
  std::vector<json> frames;
  ASSERT_TRUE(eventually([&] {
    auto more = before_marker(ws);
    frames.insert(frames.end(), more.begin(), more.end());
    return stream_text(frames, event).find("got-one-done") != std::string::npos;
  }));
  // The pause gives a duplicate chunk time to arrive, so find == rfind below proves "got-one-done"
  // came exactly once.
  std::this_thread::sleep_for(300ms);
  auto rest = before_marker(ws);
  frames.insert(frames.end(), rest.begin(), rest.end());
  std::string text = stream_text(frames, event);
  EXPECT_EQ(text.find("got-one-done"), text.rfind("got-one-done")) << text;

  // One unlisten stops the stream.
  ws.send(R"({"type":"unlisten","event":")" + event + R"("})");
  // The marker's reply guarantees the unlisten was handled before the next write.
  before_marker(ws);
  ASSERT_TRUE(t.call("pty_write", {{"termId", id}, {"data", base64_encode("two\n")}}).is_ok());
  ASSERT_TRUE(wait_output(id, "got-two-done"));
  // The wait gives any stray chunk time to be queued ahead of the marker below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stream_text(before_marker(ws), event), "");
}

TEST_F(ProxySocketTest, ExitStreamYieldsOneNull) {
  std::string running = spawn("sleep 60");
  std::string ended = spawn("true");
  ASSERT_TRUE(wait_exit(ended));
  WsClient ws;
  connect_client(ws);

  ws.send(R"({"type":"listen","event":"pty-exit-)" + ended + R"("})");
  // Listening to an already-ended terminal yields its single null at once.
  auto at_once = before_marker(ws);
  ASSERT_EQ(at_once.size(), 1u);
  EXPECT_EQ(dump_json(at_once[0]),
            R"({"event":"pty-exit-)" + ended + R"(","payload":null,"type":"event"})");

  ws.send(R"({"type":"listen","event":"pty-exit-)" + running + R"("})");
  // Listens to unknown terminals and to a non-stream event must produce nothing.
  ws.send(R"({"type":"listen","event":"pty-exit-term-none"})");
  ws.send(R"({"type":"listen","event":"pty-data-term-none"})");
  ws.send(R"({"type":"listen","event":"client-connected"})");
  EXPECT_TRUE(before_marker(ws).empty());
  ASSERT_TRUE(t.call("pty_kill", {{"termId", running}}).is_ok());
  // Killing the running terminal must produce exactly one null on its exit stream.
  auto frames = before_marker(ws);
  size_t nulls = 0;
  for (const auto& f : frames)
    if (f["event"] == "pty-exit-" + running) {
      ++nulls;
      EXPECT_EQ(f["payload"], nullptr);
    }
  EXPECT_EQ(nulls, 1u);
}

TEST_F(ProxySocketTest, BadFramesAreDroppedWithoutAnswer) {
  WsClient ws;
  connect_client(ws);
  std::string spawn_args = R"("args":{"cwd":"/","command":"true"})";
  // Each row would spawn a terminal if it were accepted. The ids are negative, fractional, 2^64
  // (one past the uint64 range) and duplicated. The other rows are truncated, have trailing text,
  // have a non-string or missing type, a non-string cmd, an unknown type, a four-element array, a
  // listen without an event, a non-string event, or null.
  const std::vector<std::string> rows = {
      R"({"id":-1,"type":"invoke","cmd":"pty_spawn",)" + spawn_args + "}",
      R"({"id":1.5,"type":"invoke","cmd":"pty_spawn",)" + spawn_args + "}",
      R"({"id":18446744073709551616,"type":"invoke","cmd":"pty_spawn",)" + spawn_args + "}",
      R"({"id":1,"id":2,"type":"invoke","cmd":"pty_spawn",)" + spawn_args + "}",
      R"({"type":"invoke","cmd":"pty_spawn",)" + spawn_args,
      R"({"type":"invoke","cmd":"pty_spawn",)" + spawn_args + "} x",
      R"({"type":5,"cmd":"pty_spawn",)" + spawn_args + "}",
      R"({"cmd":"pty_spawn",)" + spawn_args + "}",
      R"({"type":"invoke","cmd":7})",
      R"({"type":"run","cmd":"pty_spawn",)" + spawn_args + "}",
      R"([1,"invoke","pty_spawn",{"cwd":"/","command":"true"}])",
      R"({"type":"listen"})",
      R"({"type":"unlisten","event":5})",
      "null",
  };
  for (const auto& frame : rows)
    ws.send(frame);
  // A binary frame with a valid invoke is dropped as well.
  ws.send_binary(R"({"id":3,"type":"invoke","cmd":"pty_spawn",)" + spawn_args + "}");
  EXPECT_TRUE(before_marker(ws).empty());
  // No session exists, so none of the frames ran. The empty marker list shows that none was
  // answered either.
  EXPECT_TRUE(t.state->pty_sessions.lock()->empty());
}

TEST_F(ProxySocketTest, KickEndsTheClientAndItsLogin) {
  WsClient ws, terminal;
  std::string client = connect_client(ws);
  std::string id = spawn("sleep 60");
  // A terminal socket on the same cookie shows that the kick ends the whole login, not only the
  // proxy socket.
  ASSERT_EQ(open_terminal(terminal, port, cookie, id), 101);
  ASSERT_EQ(client_count(), 1u);

  Answer kicked = t.call("kick_client", {{"clientId", client}});
  ASSERT_TRUE(kicked.is_ok()) << kicked.error;
  auto frames = read_until(ws, [](const json& f) { return f.value("event", "") == "kicked"; });
  ASSERT_FALSE(frames.empty());
  // The kick frame is a fixed text with its own key order.
  ws.send(R"({"id":1,"type":"invoke","cmd":"get_host_os_cmd"})");
  // After the kick the socket is closed, so the invoke gets no answer.
  EXPECT_FALSE(ws.read());
  ASSERT_TRUE(t.recorder->wait_for("client-disconnected"));
  auto gone = t.recorder->named("client-disconnected");
  // The disconnect announcement carries the client id and the default device name used at connect.
  EXPECT_EQ(gone[0].payload, (json{{"clientId", client}, {"deviceName", "Remote client"}}));
  EXPECT_TRUE(eventually([&] { return client_count() == 0; }));

  // The browser's login is over: its terminal socket closed and its cookie is refused.
  while (terminal.read()) {
  }
  WsClient again;
  // The old cookie is now refused both for a new proxy socket and for the HTTP API.
  EXPECT_EQ(open_proxy(again), 401);
  EXPECT_EQ(http_get(port, "/api/terminals", {{"Cookie", cookie}}).status, 401);
}

TEST_F(ProxySocketTest, KickFrameIsExact) {
  WsClient ws;
  std::string client = connect_client(ws);
  ASSERT_TRUE(t.call("kick_client", {{"clientId", client}}).is_ok());
  std::optional<std::string> text;
  // Frames queued before the kick are skipped until the frame containing "kicked".
  while ((text = ws.read()) && text->find("kicked") == std::string::npos) {
  }
  ASSERT_TRUE(text);
  // Unlike results, whose keys come out sorted, the kick frame keeps type, event and payload in
  // this order.
  EXPECT_EQ(*text, R"({"type":"event","event":"kicked","payload":{}})");
}

TEST_F(ProxySocketTest, APasswordChangeFromTheBrowserEndsItsOwnAccess) {
  WsClient ws;
  connect_client(ws);
  // A password changed through the browser's own socket ends that browser's login.
  ws.send(R"({"id":3,"type":"invoke","cmd":"set_remote_password","args":{"password":"new one"}})");
  while (ws.read()) {
  }
  // The server closes with going_away rather than dropping the connection.
  EXPECT_EQ(ws.close_reason().code, websocket::close_code::going_away);
  WsClient again;
  EXPECT_EQ(open_proxy(again), 401);
  EXPECT_TRUE(eventually([&] { return client_count() == 0; }));
}

TEST_F(ProxySocketTest, StopClosesTheSocketAndAnnouncesTheEnd) {
  WsClient ws;
  connect_client(ws);
  remote_host_stop(*t.state);
  expect_stopped(ws);
  ASSERT_TRUE(t.recorder->wait_for("client-disconnected"));
  EXPECT_TRUE(eventually([&] { return client_count() == 0; }));
}

// A client that reads nothing holds a terminal it listens to for the stall limit at most: the
// terminal goes on for the desktop and the other clients, and memory stays bounded.
TEST_F(ProxySocketTest, AStalledClientStopsHoldingTheTerminalWhileOthersKeepReceiving) {
  // A flood that fills what the stalled client holds, then steady output.
  std::string noisy =
      spawn("read l; yes | head -c 8000000; while :; do echo tick; sleep 0.01; done");
  // A second terminal with steady output checks that other clients keep receiving.
  std::string other = spawn("while true; do echo tick; sleep 0.05; done");
  WsClient stalled;
  // This client never reads, so the flood fills its small buffer and the server's queue for it.
  ASSERT_EQ(open_proxy(stalled, "?device_name=stalled", 4096), 101);
  stalled.send(R"({"type":"listen","event":"pty-data-)" + noisy + R"("})");

  WsClient reader;
  connect_client(reader);
  reader.send(R"({"type":"listen","event":"pty-data-)" + other + R"("})");
  // Waiting until the noisy terminal has one viewer ensures the stalled listen is registered
  // before the flood.
  ASSERT_TRUE(eventually([&] { return session(noisy)->feed->viewers() == 1; }, 10s));
  // The baseline is taken before the flood. The newline below releases `read l` and starts it.
  size_t before = resident_kib();
  ASSERT_TRUE(t.call("pty_write", {{"termId", noisy}, {"data", base64_encode("\n")}}).is_ok());
  // The feed pauses because its only viewer cannot take more.
  ASSERT_TRUE(eventually([&] { return session(noisy)->feed->paused(); }, 10s));
  // Past the stall limit, the stalled viewer must stop holding the feed.
  std::this_thread::sleep_for(kViewerStallLimit + 1s);
  // Released: the desktop sees the terminal's output flowing again.
  size_t desktop_before = t.recorder->named("pty-data-" + noisy).size();
  EXPECT_TRUE(eventually(
      [&] { return t.recorder->named("pty-data-" + noisy).size() > desktop_before + 100; }, 5s));
  // The difference clamps at 0 because resident memory can shrink and the values are unsigned.
  size_t grown = resident_kib() > before ? resident_kib() - before : 0;
  // The bound is 64 MiB expressed in KiB.
  EXPECT_LT(grown, 64u * 1024) << "KiB";

  size_t other_before = t.recorder->named("pty-data-" + other).size();
  auto frames = before_marker(reader);
  std::this_thread::sleep_for(300ms);
  auto more = before_marker(reader);
  frames.insert(frames.end(), more.begin(), more.end());
  EXPECT_NE(stream_text(frames, "pty-data-" + other).find("tick"), std::string::npos);
  EXPECT_TRUE(
      eventually([&] { return t.recorder->named("pty-data-" + other).size() > other_before; }));
  // Both terminals loop forever, so they are killed here rather than left to outlast the case.
  kill_all_terminals(*t.state);
}

// A client that reads at full speed gets every byte of a flood, in order.
TEST_F(ProxySocketTest, AFullSpeedClientGetsEveryByteOfAFlood) {
  // The seq output is over ten million bytes, enough to test order and completeness under
  // pressure.
  std::string id = spawn("read l; seq 1 1500000; echo flood-done; sleep 60");
  WsClient ws;
  connect_client(ws);
  std::string event = "pty-data-" + id;
  ws.send(R"({"type":"listen","event":")" + event + R"("})");
  // The marker ensures the listen is in place before the flood is released by the newline.
  before_marker(ws);
  ASSERT_TRUE(t.call("pty_write", {{"termId", id}, {"data", base64_encode("\n")}}).is_ok());
  std::string seen;
  while (seen.find("flood-done") == std::string::npos) {
    auto f = ws.read_json();
    ASSERT_TRUE(f) << "cut off after " << seen.size();
    if (f->value("event", "") == event) seen += decode((*f)["payload"]);
  }
  ASSERT_TRUE(wait_output(id, "flood-done"));
  std::string all = streamed(id);
  EXPECT_GT(all.size(), 10000000u);
  all = all.substr(0, all.find("flood-done"));
  // EXPECT_TRUE on == avoids printing megabytes on failure and prints only the two sizes.
  EXPECT_TRUE(seen.substr(0, seen.find("flood-done")) == all)
      << seen.size() << " of " << all.size();
  kill_all_terminals(*t.state);
}

// Keystrokes sent back to back, one invoke each, reach the terminal in the order typed.
TEST_F(ProxySocketTest, SingleKeyWritesArriveInOrder) {
  // Raw mode without echo passes each byte unchanged. head stops after exactly 3000 bytes, so DONE
  // means all keys were written to keys.bin.
  std::string id = spawn("stty raw -echo; echo READY; head -c 3000 > keys.bin; echo DONE");
  ASSERT_TRUE(wait_output(id, "READY"));
  WsClient ws;
  connect_client(ws);
  std::string typed;
  std::string batch;
  for (int i = 0; i < 3000; ++i) {
    // The keys cycle through 90 printable characters from '!'. For example, i = 1 gives '!' + 7,
    // which is '('.
    char key = static_cast<char>('!' + (i * 7) % 90);
    typed += key;
    ws.send(R"({"id":)" + std::to_string(i + 1) +
            R"(,"type":"invoke","cmd":"pty_write","args":{"termId":")" + id + R"(","data":")" +
            base64_encode(std::string(1, key)) + R"("}})");
  }
  ASSERT_TRUE(wait_output(id, "DONE"));
  EXPECT_EQ(TempDir::read(home / "keys.bin"), typed);
}

// While the commands' task cannot run, the socket stops reading at its cap of waiting
// commands; the session stays open through the pause and takes every key once they run again.
TEST_F(ProxySocketTest, KeysPastTheWaitingCapArriveAfterThePause) {
  // This is enough keys that, while the lane is held, the socket reaches its cap and pauses
  // reading.
  constexpr int kKeys = 1100;
  std::string id = spawn("stty raw -echo; echo READY; head -c " + std::to_string(kKeys) +
                         " > keys.bin; echo DONE");
  ASSERT_TRUE(wait_output(id, "READY"));
  WsClient ws;
  connect_client(ws);
  std::string typed;
  {
    // Holding every thread of the remote lane means no command can run until the gate goes out of
    // scope.
    PoolGate gate(t.runtime.remote_pool(), kRemoteCommandThreads); // every thread of the lane
    ASSERT_TRUE(gate.all_held());
    for (int i = 0; i < kKeys; ++i) {
      char key = static_cast<char>('!' + (i * 7) % 90);
      typed += key;
      ws.send(R"({"id":)" + std::to_string(i + 1) +
              R"(,"type":"invoke","cmd":"pty_write","args":{"termId":")" + id + R"(","data":")" +
              base64_encode(std::string(1, key)) + R"("}})");
    }
    // Time for the server to read up to the cap and pause.
    std::this_thread::sleep_for(500ms);
  }
  // The gate was released at the end of the block above, so the held commands now run in order.
  ASSERT_TRUE(wait_output(id, "DONE"));
  EXPECT_EQ(TempDir::read(home / "keys.bin"), typed);
  // Every invoke is answered with a result, in the order sent.
  for (int i = 1; i <= kKeys; ++i) {
    auto reply = read_until(ws, [](const json& f) { return f.value("type", "") != "event"; });
    ASSERT_FALSE(reply.empty()) << "reply " << i;
    ASSERT_EQ(reply.back().value("id", 0), i);
    ASSERT_EQ(reply.back().value("type", ""), "result");
  }
}

} // namespace

namespace {

// Builds a pty_write invoke for one base64-encoded key, the same text the loops above send inline.
std::string key_invoke(uint64_t id, const std::string& term, char key) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"type":"invoke","cmd":"pty_write","args":{"termId":")" + term + R"(","data":")" +
         base64_encode(std::string(1, key)) + R"("}})";
}

} // namespace

// With the remote lane full, an inline command and another one are each answered with the
// refusal; the socket's inline commands then run again.
TEST_F(ProxySocketTest, CommandsTheRemoteLaneRefusesAreAnsweredAndTheSocketGoesOn) {
  // head reads two bytes, so DONE appears once two keys have arrived.
  std::string id = spawn("stty raw -echo; echo READY; head -c 2 > keys.bin; echo DONE");
  ASSERT_TRUE(wait_output(id, "READY"));
  WsClient ws;
  connect_client(ws);
  {
    // The gate holds every lane thread and also fills the lane's queue, so new commands are
    // refused rather than queued.
    PoolGate full(t.runtime.remote_pool(), kRemoteCommandThreads, kLaneQueue);
    ASSERT_TRUE(full.all_held());
    ws.send(key_invoke(1, id, '!'));
    ws.send(R"({"id":2,"type":"invoke","cmd":"get_git_branch"})");
    for (auto [reply_id, cmd] : {std::pair{1, "pty_write"}, std::pair{2, "get_git_branch"}}) {
      auto reply = reply_to(ws, reply_id);
      ASSERT_TRUE(reply) << cmd;
      EXPECT_EQ((*reply)["type"], "error");
      // Both the inline pty_write and the queued command are answered with the same refusal text.
      EXPECT_EQ((*reply)["data"], command_refused_text(cmd, "too many remote jobs waiting"));
    }
  }
  ws.send(key_invoke(3, id, 'x'));
  ws.send(key_invoke(4, id, 'y'));
  ASSERT_TRUE(wait_output(id, "DONE"));
  // "xy" without the leading '!' shows that the refused write never reached the terminal.
  EXPECT_EQ(TempDir::read(home / "keys.bin"), "xy");
  auto reply = reply_to(ws, 4);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "result");
}

// One client's commands in flight are bounded: past the bound its socket waits, so another
// client's commands still find the lane; every command is answered in the end.
TEST_F(ProxySocketTest, OneClientsSlowCommandsLeaveTheLaneToOthers) {
  // inside counts the held get_git_branch calls running now, and most records the highest such
  // count. open releases them all.
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    int most = 0;
    bool open = false;
  };
  auto hold = std::make_shared<Hold>();
  // The real runner is kept to forward other commands and to be restored at the end.
  RemoteRunner real = t.state->remote_runner;
  t.state->remote_runner = [real, hold](const AppStatePtr& s, std::string_view cmd,
                                        const json& args, const AppHandlePtr& app) {
    // Only get_git_branch is held. The other client's command goes through to the real runner.
    if (cmd != "get_git_branch") return real(s, cmd, args, app);
    std::unique_lock g(hold->m);
    hold->most = std::max(hold->most, ++hold->inside);
    hold->cv.notify_all();
    hold->cv.wait(g, [&] { return hold->open; });
    --hold->inside;
    return Result<json>(json("held"));
  };
  constexpr size_t kSlow = 100; // more than the lane's threads
  WsClient greedy;
  connect_client(greedy);
  for (size_t i = 1; i <= kSlow; ++i)
    greedy.send(R"({"id":)" + std::to_string(i) + R"(,"type":"invoke","cmd":"get_git_branch"})");
  {
    std::unique_lock g(hold->m);
    // Waiting until at least one held call runs shows that the greedy client's commands have
    // started.
    ASSERT_TRUE(hold->cv.wait_for(g, 10s, [&] { return hold->inside > 0; }));
  }
  std::this_thread::sleep_for(300ms); // time for more to start, if the socket let them
  WsClient other;
  connect_client(other);
  // This command can only be answered if the greedy client left lane threads free.
  other.send(R"({"id":7,"type":"invoke","cmd":"get_workspace_projects_cmd"})");
  auto answered = reply_to(other, 7);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["type"], "result");
  {
    std::lock_guard g(hold->m);
    // The most calls ever running at once must stay within the per-client bound of invokes in
    // flight.
    EXPECT_LE(hold->most, static_cast<int>(kProxyClientInvokes));
    hold->open = true;
    hold->cv.notify_all();
  }
  std::set<uint64_t> replies;
  // Result ids are collected until all 100 distinct ones have come back.
  read_until(greedy, [&](const json& f) {
    if (f.value("type", "") == "result") replies.insert(f.value("id", uint64_t{0}));
    return replies.size() == kSlow;
  });
  EXPECT_EQ(replies.size(), kSlow);
  t.state->remote_runner = real;
}
