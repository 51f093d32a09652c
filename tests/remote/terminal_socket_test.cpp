/*
 * Tests the remote terminal socket. The JSON frames the server builds and the client messages it
 * parses are checked as plain functions, then the /ws/terminal/<id> endpoint is exercised against
 * the logged-in server LoggedInTest provides. Handshake errors are answered before the session is
 * checked, and a missing session before a foreign origin. An accepted socket sends a snapshot of
 * the terminal's recent output, streams output frames, passes input and resize messages to the
 * terminal, answers bad messages with error frames and reports exits. The stream tests spawn shell
 * commands that print numbered lines and compare what each viewer decodes with the terminal's own
 * record, so gaps, overlaps, reordering and dropped viewers show up.
 */
#include "remote/client_message.hpp"
#include "remote/remote_fixture.hpp"
#include "remote/terminal_socket.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <random>
#include <thread>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// Every test here starts with a running server and a valid cookie from LoggedInTest's SetUp.
class TerminalSocketTest : public LoggedInTest {
protected:
  // Reads frames, decoding output (and the snapshot), until `done` holds or the socket ends.
  static std::string collect(WsClient& ws, const std::function<bool(const std::string&)>& done,
                             bool* saw_exit = nullptr) {
    std::string out;
    // `done` is tested before each read, so a condition that already holds returns at once. A
    // failed read ends the loop, so callers check the result for their marker.
    while (!done(out)) {
      auto frame = ws.read_json();
      if (!frame) break;
      std::string type = (*frame)["type"];
      // Snapshot and output frames both carry base64 terminal bytes and are appended in arrival
      // order, which rebuilds what a viewer would show; exit frames add no bytes.
      if (type == "output" || type == "snapshot") out += decode((*frame)["data"]);
      if (type == "exit" && saw_exit) *saw_exit = true;
    }
    return out;
  }
  static std::string b64(const std::string& s) { return base64_encode(s); }
};

} // namespace

TEST(TerminalFrames, AreBuiltAroundTheBase64) {
  // The frames are fixed JSON text with the base64 placed unchanged. Only the error message is
  // escaped as a JSON string, as the quoted b shows.
  EXPECT_EQ(terminal_output_frame("aGk="), R"({"type":"output","data":"aGk="})");
  EXPECT_EQ(terminal_snapshot_frame("aGk="), R"({"type":"snapshot","data":"aGk="})");
  EXPECT_EQ(terminal_error_frame("a \"b\""), R"({"type":"error","message":"a \"b\""})");
  EXPECT_EQ(kTerminalExitFrame, R"({"type":"exit"})");
}

TEST(ClientMessage, Rows) {
  struct Row {
    const char* text;
    const char* kind; // "input", "resize" or "error"
    // When non-empty, a fragment the error message must contain.
    std::string error_has = "";
  };
  // A message is an object with a type key in any position, or an array of the kind followed by
  // its fields. Extra keys are allowed, but repeated keys, missing fields, sizes that are
  // negative, fractional, null or too large, invalid base64, unknown types, trailing text and
  // wrong array lengths are errors.
  const Row rows[] = {
      {R"({"type":"resize","rows":40,"cols":120})", "resize"},
      {R"({"rows":40,"cols":120,"type":"resize"})", "resize"},
      {R"(["resize",40,120])", "resize"},
      {R"({"type":"input","data":"aGk=","extra":[1,2]})", "input"},
      {R"(["input","aGk="])", "input"},
      {R"({"type":"resize","rows":70000,"cols":80})", "error", "70000"},
      {R"({"type":"resize","rows":40})", "error", "cols"},
      {R"({"type":"resize","rows":-1,"cols":80})", "error"},
      {R"({"type":"resize","rows":4.5,"cols":80})", "error"},
      {R"({"type":"resize","rows":null,"cols":80})", "error"},
      {R"({"type":"input","data":"!!!!"})", "error"},
      {R"({"type":"input","data":"aGk"})", "error"},
      {R"({"type":"paste","data":"x"})", "error", "`paste`, expected `input` or `resize`"},
      {R"({"type":"input","type":"input","data":"aGk="})", "error", "type"},
      {R"({"type":"resize","rows":1,"rows":2,"cols":3})", "error", "rows"},
      {R"({"type":"input","data":"aGk="} x)", "error"},
      {R"({"type":7})", "error"},
      {R"(["resize",40])", "error"},
      {R"(["resize",40,120,1])", "error"},
      {R"("input")", "error"},
      {R"({"data":"aGk="})", "error", "type"},
  };
  for (const auto& row : rows) {
    auto r = read_client_message(row.text);
    // A failed read counts as an error, and any success that is not TerminalInput is taken to be a
    // resize.
    std::string kind = !r                                          ? "error"
                       : std::holds_alternative<TerminalInput>(*r) ? "input"
                                                                   : "resize";
    EXPECT_EQ(kind, row.kind) << row.text;
    if (!row.error_has.empty()) {
      EXPECT_NE(r.error().find(row.error_has), std::string::npos) << row.text << ": " << r.error();
    }
    // Every error carries a message, including the rows that name no expected fragment.
    if (kind == "error") {
      EXPECT_FALSE(r.error().empty()) << row.text;
    }
  }
  // The array form takes rows from position 1 and cols from position 2.
  auto resize = read_client_message(R"(["resize",40,120])");
  EXPECT_EQ(std::get<TerminalResize>(*resize).rows, 40);
  EXPECT_EQ(std::get<TerminalResize>(*resize).cols, 120);
}

TEST_F(TerminalSocketTest, HandshakeRowsComeBeforeTheSession) {
  struct Row {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // The requests are written raw so that malformed upgrades reach the server. term-999 does not
  // exist and no cookie is sent, so only the last, well-formed request gets as far as the session
  // check and its 401.
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string path = "/ws/terminal/term-999";
  // A complete set of upgrade headers, used by the rows that must get through the handshake
  // checks.
  std::string good = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const Row rows[] = {
      {"GET " + path + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400",
       "Connection header did not include 'upgrade'"},
      {"POST " + path + " HTTP/1.1\r\n" + host + good + "Content-Length: 0\r\n\r\n", "HTTP/1.1 405",
       "Request method must be `GET`"},
      {"GET " + path + " HTTP/1.1\r\n" + host +
           "Connection: Upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: x\r\n\r\n",
       "HTTP/1.1 400", "`Upgrade` header did not include 'websocket'"},
      {"GET " + path + " HTTP/1.1\r\n" + host +
           "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 8\r\n"
           "Sec-WebSocket-Key: x\r\n\r\n",
       "HTTP/1.1 400", "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET " + path + " HTTP/1.1\r\n" + host +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400", "`Sec-WebSocket-Key` header missing"},
      {"GET " + path + " HTTP/1.1\r\n" + host + good + "\r\n", "HTTP/1.1 401", ""},
  };
  for (const auto& row : rows) {
    std::string reply = raw_exchange(port, row.request);
    EXPECT_TRUE(reply.starts_with(row.status_line)) << row.request << "\n=> " << reply;
    // The body after the blank line must equal the expected text exactly, and the 401 body is
    // empty.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + row.body)) << row.request << "\n=> " << reply;
  }
}

TEST_F(TerminalSocketTest, SessionThenOriginThenTerminal) {
  std::string id = spawn("sleep 30");
  WsClient no_cookie;
  // No cookie gets 401 even with a foreign Origin, so the session is checked before the origin.
  EXPECT_EQ(no_cookie.connect(port, "/ws/terminal/" + id, {{"Origin", "https://evil.example"}}),
            401);
  WsClient no_cookie_unknown;
  // An unknown terminal without a cookie also gets 401 rather than 404, so the id is not looked up
  // for a client without a session.
  EXPECT_EQ(no_cookie_unknown.connect(port, "/ws/terminal/term-999"), 401);
  WsClient unknown;
  // With a session and the server's own origin, a missing terminal is 404.
  EXPECT_EQ(open_terminal(unknown, port, cookie, "term-999"), 404);
  WsClient foreign;
  // Port 9 is not the server's port, so this origin is not its own and is refused with 403.
  EXPECT_EQ(foreign.connect(port, "/ws/terminal/" + id,
                            {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:9"}}),
            403);
}

TEST_F(TerminalSocketTest, OriginRowsPerMode) {
  // The server from SetUp is stopped so that each mode below starts its own server after the
  // allow-list is written.
  t.call("stop_remote_host");
  configure([](Config& c) { c.remoteAllowedOrigins = {"https://listed.example"}; });
  struct Row {
    std::optional<std::string> origin; // "{p}" is the server's port
    bool loopback;
    bool lan;
  };
  const Row rows[] = {
      {"http://127.0.0.1:{p}", true, true},
      {"http://localhost:{p}", true, true},
      {"http://127.0.0.1:1", false, false},
      {"https://localhost:9", true, true},
      {"https://localhostevil", false, false},
      {"HTTP://LOCALHOST:{p}", false, false},
      {"https://listed.example", true, true},
      {"https://quiet-fox.trycloudflare.com", false, false},
      {std::nullopt, true, false},
  };
  for (auto mode : {RemoteExposureMode::LoopbackOnly, RemoteExposureMode::Lan}) {
    set_mode(mode);
    uint16_t p = start();
    // Each start gives a new port and needs a new login, since sessions end with the server.
    std::string c = login(p);
    std::string id = spawn("sleep 30");
    for (const auto& row : rows) {
      std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", c}};
      if (row.origin) {
        std::string o = *row.origin;
        if (auto at = o.find("{p}"); at != std::string::npos) o.replace(at, 3, std::to_string(p));
        headers.push_back({"Origin", o});
      }
      WsClient ws;
      // Picks the column that belongs to the mode being tested.
      bool want = mode == RemoteExposureMode::Lan ? row.lan : row.loopback;
      EXPECT_EQ(ws.connect(p, "/ws/terminal/" + id, headers), want ? 101 : 403)
          << row.origin.value_or("(none)") << " in " << to_string(mode);
    }
    // The tunnel's origin while it runs; in lan mode this machine's addresses too.
    auto tunnel = std::make_shared<TunnelHandle>();
    tunnel->url = "https://quiet-fox.trycloudflare.com";
    // The tunnel's origin is admitted only while the handle is set, and it is cleared right after
    // so the next mode's rows see no tunnel.
    t.state->tunnel.set(tunnel);
    WsClient via_tunnel;
    EXPECT_EQ(via_tunnel.connect(p, "/ws/terminal/" + id, {{"Cookie", c}, {"Origin", tunnel->url}}),
              101);
    t.state->tunnel.set(nullptr);
    if (mode == RemoteExposureMode::Lan) {
      WsClient lan;
      EXPECT_EQ(lan.connect(p, "/ws/terminal/" + id,
                            {{"Cookie", c}, {"Origin", "http://127.0.0.1:" + std::to_string(p)}}),
                101);
    }
    t.call("stop_remote_host");
  }
}

TEST_F(TerminalSocketTest, SnapshotStreamInputResizeAndErrors) {
  // The shell prints a marker and turns off echo so input is not copied back. Then, for each line
  // read, it prints got:<line> and the terminal size, which shows both that the input arrived and
  // that the resize took effect.
  std::string id = spawn("printf 'before\\n'; stty -echo; while read -r l; do echo \"got:$l\"; "
                         "stty size; done");
  // Waiting for the marker before connecting puts it in the replay buffer, so the first frame is a
  // snapshot that contains it.
  ASSERT_TRUE(wait_output(id, "before"));
  WsClient ws;
  ASSERT_EQ(open_terminal(ws, port, cookie, id), 101);
  auto first = ws.read_json();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "snapshot");
  EXPECT_NE(decode((*first)["data"]).find("before"), std::string::npos);

  ws.send(R"({"rows":40,"cols":120,"type":"resize"})");
  ws.send(R"({"type":"input","data":")" + b64("hello\n") + "\"}");
  // Reading stops at 40 120, which stty size prints only after the input line is read and only if
  // the earlier resize was applied.
  std::string out = collect(ws, [](const std::string& s) { return s.find("40 120") != s.npos; });
  EXPECT_NE(out.find("got:hello"), std::string::npos);
  EXPECT_NE(out.find("40 120"), std::string::npos);
  EXPECT_EQ(session(id)->size.rows, 40);

  for (const char* bad : {R"({"type":"input","data":"!!!!"})", R"({"type":"paste","data":"x"})",
                          R"({"type":"resize","rows":70000,"cols":80})"}) {
    ws.send(bad);
    auto frame = ws.read_json();
    ASSERT_TRUE(frame) << bad;
    EXPECT_EQ((*frame)["type"], "error") << bad;
    EXPECT_TRUE((*frame)["message"].is_string());
  }
  EXPECT_EQ(session(id)->size.rows, 40);
  // The binary frame and the empty input are sent without waiting for any reply; the input that
  // follows must still reach the terminal.
  ws.send_binary("ignored");
  ws.send(R"({"type":"input","data":""})");
  ws.send(R"(["input",")" + b64("again\n") + "\"]");
  out = collect(ws, [](const std::string& s) { return s.find("got:again") != s.npos; });
  EXPECT_NE(out.find("got:again"), std::string::npos);
}

TEST_F(TerminalSocketTest, NoSnapshotForATerminalWithoutOutput) {
  // Nothing is printed before the read, so there is nothing to replay and the first frame after
  // connecting is the output caused by the input, not a snapshot.
  std::string id = spawn("read -r l; echo \"x$l\"");
  WsClient ws;
  ASSERT_EQ(open_terminal(ws, port, cookie, id), 101);
  ws.send(R"({"type":"input","data":")" + b64("y\n") + "\"}");
  auto frame = ws.read_json();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["type"], "output");
}

TEST_F(TerminalSocketTest, SnapshotIsTheLastReplayBytesAndTheStreamContinuesExactly) {
  // seq prints more than the replay buffer holds, then the program waits for a line before
  // printing the next hundred numbers.
  std::string id = spawn("seq 1 200000; read -r l; seq 200001 200100; sleep 30");
  // The pty turns each \n into \r\n, so the last number is matched with both line ends and the
  // wait ends only once it is fully printed.
  ASSERT_TRUE(wait_output(id, "\n200000\r\n"));
  WsClient ws;
  ASSERT_EQ(open_terminal(ws, port, cookie, id), 101);
  auto snap = ws.read_json();
  ASSERT_TRUE(snap);
  ASSERT_EQ((*snap)["type"], "snapshot");
  std::string snapshot = decode((*snap)["data"]);
  EXPECT_EQ(snapshot.size(), kReplayBufferBytes);
  // buffer(id) is the terminal's replay buffer; the snapshot must be exactly its last
  // kReplayBufferBytes bytes.
  EXPECT_EQ(snapshot, buffer(id));
  ws.send(R"({"type":"input","data":")" + b64("\n") + "\"}");
  std::string rest =
      collect(ws, [](const std::string& s) { return s.find("200100\r\n") != s.npos; });
  std::string all = snapshot + rest;
  // From the last number of the first run onward, snapshot and stream joined must be contiguous: a
  // byte dropped or sent twice where they meet changes this tail.
  std::string tail = all.substr(all.find("200000\r\n"));
  std::string expected = "200000\r\n\r\n"; // the echoed newline
  for (int i = 200001; i <= 200100; ++i)
    expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(tail, expected);
}

TEST_F(TerminalSocketTest, ViewersJoiningAtRandomMomentsRebuildTheOutputExactly) {
  // Paced in pieces, so the viewers join while it runs and none is cut off for lagging when
  // the machine is busy.
  std::string id = spawn("cd '" + cfg.path().string() +
                         "' && seq 1 200000 | split -b 16384 - part. && read -r l && "
                         "for f in part.*; do cat \"$f\"; sleep 0.06; done; sleep 30");
  // A fixed seed makes the three join delays, each under 1.5 s, the same on every run.
  std::mt19937 rng(42);
  std::vector<std::unique_ptr<WsClient>> viewers;
  ASSERT_EQ(open_terminal(*viewers.emplace_back(std::make_unique<WsClient>()), port, cookie, id),
            101);
  // The newline releases the paced output only once the first viewer is attached, so that viewer
  // sees the stream from its start.
  viewers[0]->send(R"({"type":"input","data":")" + b64("\n") + "\"}");
  std::vector<std::string> seen(1);
  // The first viewer is read on its own thread while the others connect, so its socket keeps
  // draining.
  std::thread reader0([&] {
    seen[0] =
        collect(*viewers[0], [](const std::string& s) { return s.find("\n200000\r\n") != s.npos; });
  });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
    viewers.push_back(std::make_unique<WsClient>());
    ASSERT_EQ(open_terminal(*viewers.back(), port, cookie, id), 101);
  }
  seen.resize(viewers.size());
  std::vector<std::thread> readers;
  for (size_t i = 1; i < viewers.size(); ++i)
    readers.emplace_back([&, i] {
      seen[i] = collect(*viewers[i],
                        [](const std::string& s) { return s.find("\n200000\r\n") != s.npos; });
    });
  reader0.join();
  for (auto& r : readers)
    r.join();
  // Cuts just after the last number: the marker is 9 bytes long (\n, six digits, \r\n), so find
  // plus 9 ends right after its \r\n.
  auto upto_end = [](const std::string& s) { return s.substr(0, s.find("\n200000\r\n") + 9); };
  // streamed(id) is everything the terminal produced. Each viewer's bytes must be a suffix of it,
  // and the first viewer, present from the start, must match it whole.
  std::string full = upto_end(streamed(id));
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_NE(seen[i].find("\n200000\r\n"), std::string::npos) << i;
    // Snapshot plus stream is a suffix of the terminal's output: no gap, no overlap.
    EXPECT_TRUE(full.ends_with(upto_end(seen[i])))
        << "viewer " << i << " saw " << seen[i].size() << " bytes";
  }
  EXPECT_EQ(upto_end(seen[0]), full);
}

TEST_F(TerminalSocketTest, ExitFrameThenInputStillArrivesAndKillClosesTheConnection) {
  // The terminal has already exited before the socket opens, so the snapshot and the exit frame
  // arrive one after the other with nothing between.
  std::string id = spawn("echo done");
  ASSERT_TRUE(wait_exit(id));
  WsClient ws;
  ASSERT_EQ(open_terminal(ws, port, cookie, id), 101);
  auto snap = ws.read_json();
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["type"], "snapshot");
  auto exit = ws.read();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, R"({"type":"exit"})");
  // Input after the exit goes to the terminal, whose write error comes back.
  ws.send(R"({"type":"input","data":")" + b64("x") + "\"}");
  auto err = ws.read_json();
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["type"], "error");
  // The kill's own exit item is delivered, then the connection drops without a close frame.
  t.call("pty_kill", {{"termId", id}});
  auto last = ws.read();
  EXPECT_EQ(last, std::optional<std::string>(R"({"type":"exit"})"));
  EXPECT_FALSE(ws.read());
  EXPECT_NE(ws.last_error(), websocket::error::closed);
}

TEST_F(TerminalSocketTest, OversizedFrameClosesWith1009AndNothingIsWritten) {
  std::string id = spawn("read -r l; echo \"len:${#l}\"");
  WsClient ws;
  ASSERT_EQ(open_terminal(ws, port, cookie, id), 101);
  // The base64 of about 800000 bytes is over a million characters, larger than
  // kTerminalSocketMessageMax as asserted below, so the server closes with too_big (1009).
  std::string big = R"({"type":"input","data":")" + b64(std::string(800000, 'a') + "\n") + "\"}";
  ASSERT_GT(big.size(), kTerminalSocketMessageMax);
  ws.send(big);
  EXPECT_FALSE(ws.read());
  EXPECT_EQ(ws.close_reason().code, websocket::close_code::too_big);
  // The pause leaves time for any forwarded line to reach the program and print len:, so its
  // absence shows nothing was written.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(streamed(id).find("len:"), std::string::npos);
}

TEST_F(TerminalSocketTest, BurstsReachAViewerWholeAndInOrder) {
  // Bursts of sixteen chunks, so frames are merged while the viewer keeps up; paced, so a busy
  // machine does not make it lag past the channel.
  std::string id = spawn("cd '" + cfg.path().string() +
                         "' && seq 1 300000 | split -b 65536 - part. && read -r l && "
                         "for f in part.*; do cat \"$f\"; sleep 0.02; done; sleep 30");
  WsClient ws;
  ASSERT_EQ(open_terminal(ws, port, cookie, id), 101);
  ws.send(R"({"type":"input","data":")" + b64("\n") + "\"}");
  // Reading stops at the last number; a viewer cut off for lagging would end the loop early, which
  // the assertion below reports with the byte count.
  std::string seen =
      collect(ws, [](const std::string& s) { return s.find("\n300000\r\n") != s.npos; });
  ASSERT_NE(seen.find("\n300000\r\n"), std::string::npos) << "cut off after " << seen.size();
  // The viewer can reach the last number before the terminal's own record does, so the record is
  // polled until it has it.
  ASSERT_TRUE(eventually([&] { return streamed(id).find("\n300000\r\n") != std::string::npos; }));
  // Compares the span from the first numbers through the last one, so anything the terminal
  // printed before the numbers is left out of the comparison.
  auto numbers = [](const std::string& s) {
    size_t from = s.find("1\r\n2\r\n");
    return s.substr(from, s.find("\n300000\r\n") + 9 - from);
  };
  EXPECT_TRUE(numbers(seen) == numbers(streamed(id)));
  t.call("pty_kill", {{"termId", id}});
}

TEST_F(TerminalSocketTest, StalledViewerIsCutOffWhileOthersKeepReceiving) {
  // One terminal prints without pause to a viewer whose receive buffer is 4096 bytes and which is
  // never read, so it falls behind; the other prints slowly to a viewer read on its own thread.
  std::string busy = spawn("while true; do seq 1 200000; done");
  std::string other = spawn("while true; do echo tick; sleep 0.01; done");
  WsClient stalled;
  ASSERT_EQ(open_terminal(stalled, port, cookie, busy, 4096), 101);
  WsClient watcher;
  ASSERT_EQ(open_terminal(watcher, port, cookie, other), 101);
  std::atomic<size_t> watcher_bytes{0};
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop) {
      auto f = watcher.read_json();
      if (!f) break;
      if ((*f)["type"] == "output") watcher_bytes += decode((*f)["data"]).size();
    }
  });
  auto start = std::chrono::steady_clock::now();
  // The server ends the stalled session; the client then finds the socket closed.
  bool cut =
      eventually([&] { return t.state->remote_host.copy()->server->sockets.size() == 1; }, 15s);
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // After the cut, the busy terminal's pty-data events keep growing and the other viewer keeps
  // receiving, so dropping one viewer stalls neither the terminal nor other sockets.
  size_t desktop_before = t.recorder->named("pty-data-" + busy).size();
  size_t watched_before = watcher_bytes;
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(t.recorder->named("pty-data-" + busy).size(), desktop_before);
  EXPECT_GT(watcher_bytes.load(), watched_before);
  stop = true;
  // Setting stop alone does not end the watcher's blocking read; killing the other terminal ends
  // its socket, so the thread can be joined.
  t.call("pty_kill", {{"termId", other}});
  watch.join();
  t.call("pty_kill", {{"termId", busy}});
}
