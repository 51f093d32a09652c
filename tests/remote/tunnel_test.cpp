/*
 * Tests the quick-tunnel feature against a fake cloudflared shell script, which the fixture copies
 * into a private bin directory placed first on PATH. Two environment variables steer the script:
 * FAKE_TUNNEL_MODE chooses how it prints its address, and FAKE_TUNNEL_RECORD names where it
 * appends its pids and arguments, read back through pids() and recorded_args(). Table tests call
 * find_tunnel_address on single lines. PipedReader drives read_tunnel_output through a real pipe
 * to test line handling without a process. The remaining tests drive start_tunnel, stop_tunnel and
 * the JSON commands through t.call, then inspect the spawned process under /proc.
 */
#include "app/lifecycle.hpp"
#include "remote/remote_fixture.hpp"
#include "remote/tunnel_address.hpp"
#include "remote/tunnel_release.hpp"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <signal.h>
#include <sstream>
#include <thread>
#include "support/source_tree.hpp"

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// The tunnel program's stand-in; FAKE_TUNNEL_MODE picks how it prints its address.
std::string fake_program() {
  // The script text is read from the source tree on each call, so install_fake writes a fresh copy
  // into bin for every test.
  return TempDir::read(mirevolt::testing::source_dir() + "/tests/support/fake_cloudflared.sh");
}

// Tests use this with regex_match, which must cover the whole string, so an address with anything
// before or after it fails. The middle part may be any run of lowercase hex digits.
const std::regex kAddress(R"(https://quiet-[0-9a-f]+-fox\.trycloudflare\.com)");

bool alive(int pid) {
  // Signal 0 delivers nothing; kill returns 0 only when the pid exists and this process may signal
  // it.
  return kill(pid, 0) == 0;
}

// The process's descriptors and what they point at; one that closes while we look is left out.
std::map<std::string, std::string> open_fds(int pid) {
  std::map<std::string, std::string> fds;
  std::error_code ec;
  // The error_code overloads keep a process that exits mid-scan from throwing. A failed directory
  // open ends the loop at once and gives an empty map, and a failed read_symlink skips only that
  // entry. A later success clears ec again.
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) fds[e.path().filename().string()] = target.string();
  }
  return fds;
}

// Member order matters: bin is built before the ScopedEnv members that use its path, and members
// are destroyed in reverse, so the environment is restored before the directory goes. PATH keeps
// only bin, /usr/bin and /bin.
class Tunnel : public RemoteHostTest {
protected:
  TempDir bin;
  ScopedEnv path{"PATH", (bin.path().string() + ":/usr/bin:/bin").c_str()};
  ScopedEnv xdg{"XDG_DATA_HOME", nullptr};
  // The script's records are read back from run.pids and run.args, so pids() and recorded_args()
  // must use the same bin/run prefix.
  ScopedEnv record{"FAKE_TUNNEL_RECORD", (bin / "run").c_str()};
  // This is optional so that a test can change FAKE_TUNNEL_MODE several times: emplace destroys
  // the previous ScopedEnv before setting the new value. A test that never calls set_mode leaves
  // the variable untouched.
  std::optional<ScopedEnv> mode;

  void SetUp() override {
    RemoteHostTest::SetUp();
    install_fake();
  }
  void TearDown() override {
    // The tunnel is stopped before the base fixture tears down the server, so an assertion that
    // returns early still ends that test's program here.
    stop_tunnel(*t.state);
    RemoteHostTest::TearDown();
  }

  void install_fake() {
    bin.write("cloudflared", fake_program());
    // Without the execute bits, a PATH lookup would not run the script as a program.
    std::filesystem::permissions(bin / "cloudflared", std::filesystem::perms(0755));
  }
  void set_mode(const std::string& m) { mode.emplace("FAKE_TUNNEL_MODE", m.c_str()); }

  std::vector<int> pids() {
    std::vector<int> out;
    // The file holds one pid per started program and is only appended to, so tests that need a
    // count from zero remove it first.
    std::istringstream in(TempDir::read(bin / "run.pids"));
    for (int pid; in >> pid;)
      out.push_back(pid);
    return out;
  }
  std::string recorded_args() {
    std::string a = TempDir::read(bin / "run.args");
    // One trailing newline is dropped so the arguments compare against a plain string.
    if (!a.empty() && a.back() == '\n') a.pop_back();
    return a;
  }
  bool all_gone() {
    for (int pid : pids())
      if (alive(pid)) return false;
    return true;
  }
  // Uses EXPECT rather than ASSERT so the helper can return a value; on failure it reports the
  // start error and returns an empty string.
  std::string started(std::chrono::milliseconds wait = kTunnelAddressWait) {
    auto url = start_tunnel(t.state, wait);
    EXPECT_TRUE(url) << url.error();
    return url ? *url : std::string();
  }
};

} // namespace

// Rows pin the matching rules. The host is lowercase letters, digits and hyphens directly under
// the quick-tunnel domain. It ends at a space, pipe, tab, quote, parenthesis, slash, or a single
// period followed by a space or the line end. The API host is passed over even when it comes
// first. Uppercase, plain http, empty or nested labels, ports, userinfo, percent escapes,
// underscores, non-ASCII bytes and lookalike suffixes give nothing.
TEST(TunnelAddress, PatternTable) {
  struct Row {
    std::string line;
    std::optional<std::string> found;
  };
  const Row rows[] = {
      {"|  https://a-b-c.trycloudflare.com   |", "https://a-b-c.trycloudflare.com"},
      {"visit https://x1.trycloudflare.com/path?q", "https://x1.trycloudflare.com"},
      {"https://x1.trycloudflare.com. Thanks", "https://x1.trycloudflare.com"},
      {"at https://x1.trycloudflare.com", "https://x1.trycloudflare.com"},
      {R"(failed to request quick Tunnel: Post "https://api.trycloudflare.com/tunnel": EOF)",
       std::nullopt},
      {"https://api.trycloudflare.com then https://good.trycloudflare.com",
       "https://good.trycloudflare.com"},
      {"https://Upper.trycloudflare.com", std::nullopt},
      {"http://plain.trycloudflare.com", std::nullopt},
      {"https://.trycloudflare.com", std::nullopt},
      {"https://a.b.trycloudflare.com", std::nullopt},
      {"https://ab.trycloudflareXcom", std::nullopt},
      {"https://ab.trycloudflare.com.evil.example", std::nullopt},
      {"https://ab.trycloudflare.community", std::nullopt},
      {"https://ab.trycloudflare.co", std::nullopt},
      {"no address here", std::nullopt},
      {"(https://x1.trycloudflare.com)", "https://x1.trycloudflare.com"},
      {"https://x1.trycloudflare.com\t|", "https://x1.trycloudflare.com"},
      {"\"https://x1.trycloudflare.com\",", "https://x1.trycloudflare.com"},
      {"https://x1.trycloudflare.com.", "https://x1.trycloudflare.com"},
      {"https://ab.trycloudflare.com:8443", std::nullopt},
      {"https://ab.trycloudflare.com@evil.example", std::nullopt},
      {"https://ab.trycloudflare.com_x", std::nullopt},
      {"https://ab.trycloudflare.com%2eevil", std::nullopt},
      {"https://ab.trycloudflare.com\xef\xbf\xbd", std::nullopt},
      {"https://ab.trycloudflare.com..evil", std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(find_tunnel_address(row.line, kQuickTunnelDomain, kQuickTunnelApiHost), row.found)
        << row.line;
}

// Without a server, start_tunnel refuses before spawning anything, so no pid is ever recorded.
TEST_F(Tunnel, WithoutAServerNothingStarts) {
  auto url = start_tunnel(t.state);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "Start Remote Access first");
  EXPECT_TRUE(pids().empty());
}

TEST_F(Tunnel, WithoutTheProgramTheNotFoundText) {
  start();
  std::filesystem::remove(bin / "cloudflared");
  // If a real cloudflared sits in /usr/bin or /bin, the not-found path cannot run, so the test
  // fails with this note instead of checking a message that could not appear.
  ASSERT_FALSE(run_process({.argv = {"cloudflared", "--version"}}).started)
      << "a cloudflared on the system's search path";
  Answer a = t.call("start_tunnel");
  EXPECT_EQ(a.error, "cloudflared not found. Click Download to install it.");
}

TEST_F(Tunnel, StartsReportsAndStops) {
  uint16_t port = start();
  Answer a = t.call("start_tunnel");
  ASSERT_TRUE(a.is_ok()) << a.error;
  std::string url = a.value.get<std::string>();
  EXPECT_TRUE(std::regex_match(url, kAddress)) << url;
  // The recorded arguments show that the tunnel points at the loopback address and the port of the
  // server that start() opened.
  EXPECT_EQ(recorded_args(), "tunnel --url http://127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(pids().size(), 1u);
  int pid = pids()[0];
  EXPECT_TRUE(alive(pid));
  // Its own process group; nothing of ours but the three standard streams once the script,
  // which holds its own file open, has become the program (the kernel renames the process a
  // moment before it closes the descriptors marked close-on-exec).
  std::map<std::string, std::string> fds;
  // Polls until the process's comm is "sleep", meaning the script has exec'd, and exactly three
  // descriptors remain. Before that, the script's own file and any close-on-exec descriptors can
  // still be listed.
  ASSERT_TRUE(eventually([&] {
    fds = open_fds(pid);
    return TempDir::read("/proc/" + std::to_string(pid) + "/comm") == "sleep\n" && fds.size() == 3;
  })) << fds.size()
      << " descriptors";
  std::string stat = TempDir::read("/proc/" + std::to_string(pid) + "/stat");
  // The name inside the parentheses may itself contain spaces or ')', so parsing starts two bytes
  // past the last ')'. The fields then read as state, ppid and pgrp.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  int ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  // A pgrp equal to the pid means the program leads its own process group.
  EXPECT_EQ(pgrp, pid);
  // Only stderr is a pipe; the "stdout" mode below times out, which shows the address is read from
  // stderr alone.
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"], "/dev/null");
  EXPECT_TRUE(fds["2"].starts_with("pipe:")) << fds["2"];
  EXPECT_EQ(dump_json(t.call("get_tunnel_status").value),
            R"({"running":true,"url":")" + url + R"(","hasCloudflared":true})");

  // A second start answers the same address and runs nothing new.
  EXPECT_EQ(t.call("start_tunnel").value, url);
  EXPECT_EQ(pids().size(), 1u);

  // The stop is synchronous: the process is checked right after the call, with no waiting.
  EXPECT_EQ(t.call("stop_tunnel").value, true);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(dump_json(t.call("get_tunnel_status").value),
            R"({"running":false,"url":null,"hasCloudflared":true})");
}

// Four threads call start_tunnel at once while the fake runs in its late mode. All four must get
// the same address and only one pid may be recorded, so concurrent callers share a single start.
TEST_F(Tunnel, ParallelStartsRunOneProgram) {
  start();
  set_mode("late");
  std::vector<std::string> answers(4);
  std::vector<std::thread> callers;
  for (auto& out : answers)
    callers.emplace_back([&] {
      Answer a = t.call("start_tunnel");
      out = a.is_ok() ? a.value.get<std::string>() : a.error;
    });
  for (auto& c : callers)
    c.join();
  EXPECT_TRUE(std::regex_match(answers[0], kAddress)) << answers[0];
  for (const auto& a : answers)
    EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(pids().size(), 1u);
}

TEST_F(Tunnel, WithoutAnAddressTheStartTimesOutAndKillsTheProgram) {
  start();
  // The three modes never give a usable stderr address: one prints to stdout, one prints nothing,
  // one prints only the API host. Each run must wait out the 1500 ms (checked against 1400 ms),
  // kill its program and leave state->tunnel empty.
  for (const char* m : {"stdout", "silent", "api"}) {
    SCOPED_TRACE(m);
    set_mode(m);
    // Removing run.pids lets each mode's count start at zero.
    std::filesystem::remove(bin / "run.pids");
    auto t0 = std::chrono::steady_clock::now();
    auto url = start_tunnel(t.state, 1500ms);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "Timeout waiting for tunnel URL. Is cloudflared working?");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
    ASSERT_EQ(pids().size(), 1u);
    EXPECT_FALSE(alive(pids()[0]));
    EXPECT_EQ(t.state->tunnel.copy(), nullptr);
  }
}

// The command uses the default wait; a start that never sees an address takes at least 29 s and
// under 45 s before it fails and kills the program.
TEST_F(Tunnel, TheCommandWaitsThirtySeconds) {
  start();
  set_mode("silent");
  auto t0 = std::chrono::steady_clock::now();
  Answer a = t.call("start_tunnel");
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(a.error, "Timeout waiting for tunnel URL. Is cloudflared working?");
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 45s);
  ASSERT_EQ(pids().size(), 1u);
  EXPECT_FALSE(alive(pids()[0]));
}

// In the noise, crlf and late modes, the address must still be found within 15 s, and stop_tunnel
// must leave every recorded pid gone before the next mode starts.
TEST_F(Tunnel, OutputShapesTable) {
  start();
  for (const char* m : {"noise", "crlf", "late"}) {
    SCOPED_TRACE(m);
    set_mode(m);
    auto t0 = std::chrono::steady_clock::now();
    std::string url = started();
    EXPECT_TRUE(std::regex_match(url, kAddress)) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    stop_tunnel(*t.state);
    EXPECT_TRUE(all_gone());
  }
}

namespace {

// The reader on a pipe that the test writes into.
struct PipedReader {
  // fds[0] is the read end owned by the reader thread and fds[1] is the write end used by the
  // test.
  int fds[2] = {-1, -1};
  TunnelAddressSlot slot;
  std::thread reader;
  PipedReader() {
    if (pipe(fds) != 0) return;
    // read_tunnel_output runs until end of file on fds[0], so end() must close fds[1] before join
    // or the join would never return.
    reader = std::thread(
        [this] { read_tunnel_output(fds[0], slot, kQuickTunnelDomain, kQuickTunnelApiHost); });
  }
  // Writes all of `text`, in pieces of at most `piece` bytes.
  bool write_all(std::string_view text, size_t piece = SIZE_MAX) {
    for (size_t at = 0; at < text.size();) {
      // piece bounds each write so a test can split lines across reads. A partial write resumes at
      // the returned count, and a zero or negative return gives false.
      ssize_t n = write(fds[1], text.data() + at, std::min(piece, text.size() - at));
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  void end() {
    close(fds[1]);
    reader.join();
  }
};

} // namespace

// After the first address, the reader must keep draining: 256 << 10 bytes (262144) is far more
// than a pipe buffer holds, so write_all would block forever if reading stopped. A later address
// must not replace the first.
TEST_F(Tunnel, TheReaderKeepsDrainingAfterTheAddress) {
  PipedReader r;
  ASSERT_TRUE(r.write_all("https://one.trycloudflare.com\n"));
  EXPECT_EQ(r.slot.wait(5s), "https://one.trycloudflare.com");
  // Far more than a pipe holds: the writer would block for good if nobody read.
  std::string noise(256 << 10, '\xff');
  noise += "\nhttps://two.trycloudflare.com\n";
  ASSERT_TRUE(r.write_all(noise));
  r.end();
  // wait(0ms) checks the slot without waiting; once end() has joined the reader, the slot is
  // final.
  EXPECT_EQ(r.slot.wait(0ms), "https://one.trycloudflare.com");
}

// Three ways of ending (the stop_tunnel command, the stop_remote_host command, and exit clean-up)
// must each clear state->tunnel and leave no recorded pid alive.
TEST_F(Tunnel, EveryEndLeavesNoProgram) {
  struct Row {
    const char* name;
    std::function<void()> end;
  };
  const Row rows[] = {
      {"stop_tunnel", [&] { t.call("stop_tunnel"); }},
      {"stop_remote_host", [&] { t.call("stop_remote_host"); }},
      {"exit clean-up",
       [&] {
         // Exit clean-up gets two callbacks: a host stop that calls the handle's shutdown only
         // when it is set, and end_tunnel as the tunnel stop.
         run_exit_cleanup(*t.state, {.stop_remote_host =
                                         [](const std::shared_ptr<RemoteHostHandle>& host) {
                                           if (host->shutdown) host->shutdown();
                                         },
                                     .stop_tunnel = end_tunnel});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start();
    started();
    ASSERT_FALSE(pids().empty());
    EXPECT_TRUE(alive(pids().back()));
    row.end();
    EXPECT_EQ(t.state->tunnel.copy(), nullptr);
    EXPECT_TRUE(all_gone());
    // pids accumulate across rows, so back() is the newest one while all_gone also rechecks the
    // earlier ones. Stopping the server here lets the next row's start() begin fresh.
    remote_host_stop(*t.state);
  }
}

// While start_tunnel waits for a late address on another thread, the server is stopped, or stopped
// and started again. Either way the start must fail with the no-server message, kill its program
// and store no tunnel, so a new server never inherits a tunnel begun for the old one.
TEST_F(Tunnel, AServerStoppedOrReplacedDuringTheWaitEndsTheStart) {
  struct Row {
    const char* name;
    bool restart;
  };
  for (const Row& row : {Row{"stopped", false}, Row{"replaced", true}}) {
    SCOPED_TRACE(row.name);
    start();
    set_mode("late");
    std::filesystem::remove(bin / "run.pids");
    std::optional<Result<std::string>> outcome;
    std::thread starter([&] { outcome.emplace(start_tunnel(t.state)); });
    // Waiting until the program has recorded its pid makes the server stop fall inside the address
    // wait rather than before the spawn.
    ASSERT_TRUE(eventually([&] { return !pids().empty(); }));
    remote_host_stop(*t.state);
    if (row.restart) start();
    starter.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), "Start Remote Access first");
    EXPECT_EQ(t.state->tunnel.copy(), nullptr);
    EXPECT_TRUE(all_gone());
    remote_host_stop(*t.state);
  }
}

TEST_F(Tunnel, RequestsThroughTheTunnelPassUntilItStops) {
  uint16_t port = start();
  std::string id = spawn("cat");
  std::string url = started();
  // The Host header carries the tunnel host without the scheme, while Origin carries the full URL.
  std::string host = url.substr(std::string("https://").size());

  // The login cookie through the tunnel is Secure, in the loopback mode too.
  HttpReply login = login_post(port, kPassword, host);
  ASSERT_EQ(login.status, 303);
  EXPECT_NE(login.header("set-cookie").find("; Secure"), std::string::npos);
  std::string cookie = session_cookie_of(login);

  auto through = [&](const std::string& target) {
    WsClient ws;
    return ws.connect(port, target, {{"Host", host}, {"Origin", url}, {"Cookie", cookie}});
  };
  // 101 means the websocket upgrade was accepted; after the tunnel stops, the same requests get
  // 403.
  EXPECT_EQ(through("/ws/terminal/" + id), 101);
  EXPECT_EQ(through("/ws/proxy"), 101);
  EXPECT_EQ(
      http_call(port, {.target = "/api/terminals", .headers = {{"Cookie", cookie}}, .host = host})
          .status,
      200);

  EXPECT_EQ(t.call("stop_tunnel").value, true);
  EXPECT_EQ(through("/ws/terminal/" + id), 403);
  EXPECT_EQ(through("/ws/proxy"), 403);
  EXPECT_EQ(
      http_call(port, {.target = "/api/terminals", .headers = {{"Cookie", cookie}}, .host = host})
          .status,
      403);
  EXPECT_EQ(login_post(port, kPassword, host).status, 403);
}

// A program whose address lines are cut by its own pauses: a line over 64 KiB that ends in
// "https://abc.trycloudflare.com" at a read's end and goes on with "x.attacker.example", and a
// short line cut before ":8443/". Neither is taken; the banner's address is.
TEST_F(Tunnel, AnAddressIsTakenOnlyFromAWholeLine) {
  start();
  set_mode("split");
  std::string url = started();
  // regex_match needs the whole banner address, so a cut-off piece joined with later text would
  // fail here.
  EXPECT_TRUE(std::regex_match(url, kAddress)) << url;
  stop_tunnel(*t.state);
  EXPECT_TRUE(all_gone());
}

// A line longer than 64 KiB is dropped whole, even when its address appears before the cap is
// reached.
TEST_F(Tunnel, LinesOverTheCapAreSkippedWhole) {
  PipedReader r;
  // An address at the start, in the middle and at the end of lines just over the cap, each
  // written in pieces; then one line under the cap.
  std::string over(64 << 10, ' ');
  std::string text = "https://first.trycloudflare.com" + over + "\n" + over +
                     "https://second.trycloudflare.com " + over + "\n" + over +
                     " https://third.trycloudflare.com\n" + "https://fourth.trycloudflare.com\n";
  ASSERT_TRUE(r.write_all(text, 3000));
  r.end();
  // Only the fourth line, which is under the cap, yields an address.
  EXPECT_EQ(r.slot.wait(0ms), "https://fourth.trycloudflare.com");
}
