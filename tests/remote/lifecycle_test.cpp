/*
 * Tests drive the remote host through its command interface and real sockets. Starting needs a
 * stored password, and a start takes the first free port of six counted from base(). Concurrent
 * starts share one server. A stop closes live and idle connections, ends any tunnel child, and
 * makes the next start begin at the first port again. Other cases check how the host name and URL
 * list come from the environment, which address the listener binds in each exposure mode, and that
 * terminal children inherit no sockets. The last cases check how the stale-listener sweep reads a
 * netstat listing and kills only processes running the given executable.
 */
#include "remote/remote_fixture.hpp"
#include "remote/server_state.hpp"
#include "remote/stale_sweep.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sys/utsname.h>
#include <sys/wait.h>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

class Lifecycle : public RemoteHostTest {
protected:
  // First of the six consecutive ports the server tries; the tests below expect ports base() to
  // base()+5.
  uint16_t base() const { return test_port_base(); }

  // A listener of our own that keeps a port busy.
  std::unique_ptr<tcp::acceptor> occupy(net::io_context& io, uint16_t port) {
    // The port stays busy for as long as the returned acceptor lives; dropping it frees the port.
    auto a = std::make_unique<tcp::acceptor>(io);
    a->open(tcp::v4());
    // Busy through our listener alone, not through closed connections of earlier tests.
    a->set_option(tcp::acceptor::reuse_address(true));
    a->bind({net::ip::make_address("127.0.0.1"), port});
    a->listen();
    return a;
  }

  // Makes one TCP connection attempt with the error-code overload, so a refused port yields false
  // instead of throwing.
  static bool connects(const std::string& address, uint16_t port) {
    net::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect({net::ip::make_address(address), port}, ec);
    return !ec;
  }
};

} // namespace

// Without a stored password the start command fails with this message and leaves no host state
// behind.
TEST_F(Lifecycle, StartNeedsAPassword) {
  Answer a = t.call("start_remote_host");
  EXPECT_EQ(a.error, "Set a remote password before starting remote access");
  EXPECT_EQ(t.state->remote_host.copy(), nullptr);
}

TEST_F(Lifecycle, StatusAndUrls) {
  // With COMPUTERNAME unset, HOSTNAME names the host. A name that is localhost in another letter
  // case adds no second URL, while a distinct name such as box becomes urls[1].
  ScopedEnv computer("COMPUTERNAME", nullptr);
  ScopedEnv host("HOSTNAME", "LocalHost");
  uint16_t port = start();
  std::string p = std::to_string(port);
  EXPECT_EQ(dump_json(t.call("get_remote_host_status").value),
            R"({"running":true,"port":)" + p +
                R"(,"hostName":"LocalHost","urls":["http://localhost:)" + p + R"(/"]})");
  // Stopping reports every field nulled and an empty URL list.
  EXPECT_EQ(dump_json(t.call("stop_remote_host").value),
            R"({"running":false,"port":null,"hostName":null,"urls":[]})");
  ScopedEnv named("HOSTNAME", "box");
  port = start();
  EXPECT_EQ(t.call("get_remote_host_status").value["urls"][1],
            "http://box:" + std::to_string(port) + "/");
}

TEST_F(Lifecycle, HostNameTable) {
  struct Row {
    const char* computer;
    const char* host;
    std::string want;
  };
  utsname u;
  uname(&u);
  // COMPUTERNAME wins whenever it is set and valid, even when empty; otherwise HOSTNAME is used;
  // with both unset the node name from uname is used.
  const Row rows[] = {
      {"pc", "box", "pc"},
      {nullptr, "box", "box"},
      {"", "box", ""},
      {"\xff", "box", "box"}, // not valid UTF-8: skipped
      {nullptr, nullptr, u.nodename},
  };
  for (const auto& row : rows) {
    ScopedEnv c("COMPUTERNAME", row.computer);
    ScopedEnv h("HOSTNAME", row.host);
    EXPECT_EQ(remote_host_name(), row.want);
  }
}

TEST_F(Lifecycle, TakenPortMovesOnAndAllSixTakenFails) {
  net::io_context io;
  // With the first port held, the server moves on to base()+1.
  auto first = occupy(io, base());
  EXPECT_EQ(start(), base() + 1);
  t.call("stop_remote_host");
  std::vector<std::unique_ptr<tcp::acceptor>> rest;
  // The stop freed the server's base()+1 listener, so all six ports are now held by this test.
  // With base() = B the message names the range B-(B+5).
  for (int i = 1; i < 6; ++i)
    rest.push_back(occupy(io, static_cast<uint16_t>(base() + i)));
  set_password();
  Answer a = t.call("start_remote_host");
  EXPECT_EQ(a.error, "Ports " + std::to_string(base()) + "-" + std::to_string(base() + 5) +
                         " all in use. Restart your PC to clear zombie sockets.");
  EXPECT_EQ(t.state->remote_host.copy(), nullptr);
}

TEST_F(Lifecycle, ParallelStartsMakeOneServer) {
  set_password();
  std::vector<std::future<Answer>> starts;
  for (int i = 0; i < 6; ++i)
    starts.push_back(std::async(std::launch::async, [&] { return t.call("start_remote_host"); }));
  std::set<uint16_t> ports;
  for (auto& s : starts) {
    Answer a = s.get();
    ASSERT_TRUE(a.is_ok()) << a.error;
    ports.insert(a.value["port"].get<uint16_t>());
  }
  // Exactly one distinct port, and it is the first one. The racing starts shared one server
  // instead of each binding the next free port, which the refused connections to
  // base()+1..base()+5 confirm.
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(*ports.begin(), base());
  for (int i = 1; i < 6; ++i)
    EXPECT_FALSE(connects("127.0.0.1", static_cast<uint16_t>(base() + i))) << i;
}

TEST_F(Lifecycle, StopEndsSocketsRefusesAndRestartsFromTheFirstPort) {
  WsClient ws;
  auto [port, cookie, id] = start_and_watch(ws, "sleep 60");
  // An idle keep-alive connection.
  net::io_context io;
  tcp::socket idle(io);
  idle.connect({net::ip::make_address("127.0.0.1"), port});
  // Bounds the read below so it cannot hang the test.
  set_read_timeout(idle, 10);

  Answer stopped = t.call("stop_remote_host");
  EXPECT_EQ(stopped.value["running"], false);
  expect_stopped(ws);
  char b;
  beast::error_code ec;
  // The stop must close idle keep-alive connections too, seen here as end of file or a reset.
  idle.read_some(net::buffer(&b, 1), ec);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  // Refusal is polled for up to 5 s rather than checked once.
  EXPECT_TRUE(eventually([&] { return !connects("127.0.0.1", port); }, 5s));

  // A restart begins again at the first port, and the session cookie from before the stop is no
  // longer accepted.
  EXPECT_EQ(start(), base());
  EXPECT_EQ(http_get(base(), "/api/terminals", {{"Cookie", cookie}}).status, 401);
}

TEST_F(Lifecycle, StopAlsoStopsTheTunnel) {
  start();
  auto tunnel = std::make_shared<TunnelHandle>();
  tunnel->url = "https://x.trycloudflare.com";
  auto child = spawn_long_lived({"sleep", "60"}, false);
  ASSERT_TRUE(child) << child.error();
  tunnel->child = *child;
  t.state->tunnel.set(tunnel);
  t.call("stop_remote_host");
  EXPECT_EQ(t.state->tunnel.copy(), nullptr);
  // kill with signal 0 only probes whether the process exists. A zombie would still be found, so
  // -1 shows the child was both killed and reaped.
  EXPECT_EQ(kill(child->pid, 0), -1); // killed and reaped
}

TEST_F(Lifecycle, ListeningAddressFollowsTheMode) {
  set_mode(RemoteExposureMode::Lan);
  uint16_t port = start();
  HttpReply r = http_call(port, {.target = "/main.js", .address = "127.0.0.2"});
  EXPECT_EQ(r.status, 200);
  t.call("stop_remote_host");
  for (auto mode : {RemoteExposureMode::LoopbackOnly, RemoteExposureMode::TunnelOnly}) {
    set_mode(mode);
    port = start();
    EXPECT_TRUE(connects("127.0.0.1", port));
    EXPECT_FALSE(connects("127.0.0.2", port)) << to_string(mode);
    t.call("stop_remote_host");
  }
}

TEST_F(Lifecycle, TerminalsSpawnedDuringAConnectionHoldNoSocket) {
  WsClient ws;
  start_and_watch(ws, "sleep 60");
  std::string id = spawn("sleep 60");
  auto s = session(id);
  ASSERT_TRUE(s);
  // Lists the terminal child's open descriptors through /proc; a link target starting with socket:
  // would mean a server socket was inherited across the spawn.
  std::string fd_dir = "/proc/" + std::to_string(s->child.pid) + "/fd";
  // Waits for the /proc entry before listing it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(fd_dir); }));
  for (auto& e : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    EXPECT_FALSE(target.string().starts_with("socket:")) << e.path() << " -> " << target;
  }
}

TEST_F(Lifecycle, StaleSweepKillsOnlyOurOwnProgram) {
  // A stand-in copy of sleep plays this program; a plain sleep is a foreign process.
  std::filesystem::copy_file(find_on_path("sleep").value(), cfg / "standin");
  std::filesystem::permissions(cfg / "standin", std::filesystem::perms::owner_all);
  auto standin = spawn_long_lived({(cfg / "standin").string(), "60"}, false);
  auto foreign = spawn_long_lived({"sleep", "60"}, false);
  auto linux_listed = spawn_long_lived({(cfg / "standin").string(), "60"}, false);
  ASSERT_TRUE(standin && foreign && linux_listed);
  std::string b = std::to_string(base());
  // Holds two Windows-netstat lines ending in bare PIDs, one Linux line ending in pid/name, and
  // one in-range line whose last field is a path rather than a PID.
  std::string listing =
      "  TCP    0.0.0.0:" + b + "     0.0.0.0:0     LISTENING     " + std::to_string(standin->pid) +
      "\n" + "  TCP    0.0.0.0:" + std::to_string(base() + 1) +
      "     0.0.0.0:0     LISTENING     " + std::to_string(foreign->pid) + "\n" +
      "tcp   0   0 0.0.0.0:" + std::to_string(base() + 2) + "   0.0.0.0:*   LISTEN   " +
      std::to_string(linux_listed->pid) + "/standin\n" + "  TCP    0.0.0.0:" + b +
      "     0.0.0.0:0     LISTENING     /usr/bin/thing\n";
  TempDir bin;
  bin.write("listing.txt", listing);
  // A script named netstat, put first on PATH, prints the listing, so the sweep reads these lines
  // instead of the live socket table.
  bin.write("netstat", "#!/bin/sh\ncat \"" + (bin / "listing.txt").string() + "\"\n");
  std::filesystem::permissions(bin / "netstat", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", (bin.path().string() + ":" + getenv("PATH")).c_str());

  // Only the two bare-PID lines yield PIDs; the Linux-format line at base()+2 and the path-ended
  // line give none.
  EXPECT_EQ(listening_pids(listing, base(), base() + 5, 0),
            (std::set<uint32_t>{static_cast<uint32_t>(standin->pid),
                                static_cast<uint32_t>(foreign->pid)}));
  // Of the listed PIDs, only the process running the given executable path is killed, with
  // SIGKILL. The foreign sleep and the process named only by the Linux-format line keep running,
  // so WNOHANG returns 0 for both.
  EXPECT_TRUE(sweep_stale_listeners(base(), base() + 5, cfg / "standin"));
  int status = 0;
  EXPECT_EQ(waitpid(standin->pid, &status, 0), standin->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(waitpid(foreign->pid, &status, WNOHANG), 0);
  EXPECT_EQ(waitpid(linux_listed->pid, &status, WNOHANG), 0);
  // Both survivors are ended here so they do not outlive the test.
  kill_and_reap(*foreign);
  kill_and_reap(*linux_listed);
}

TEST_F(Lifecycle, StaleSweepMatchesWholePortsOnly) {
  struct Row {
    std::string line;
    bool listed;
  };
  // With range 3210-3215, ports are matched as whole numbers. 32100, 32150 and 321000 begin with
  // an in-range port and 33210 ends with one, so none of them is listed, and neither is 3216, just
  // past the end.
  const Row rows[] = {
      {"  TCP    0.0.0.0:3210     0.0.0.0:0     LISTENING     101", true},
      {"  TCP    127.0.0.1:3215   0.0.0.0:0     LISTENING     102", true},
      {"  TCP    0.0.0.0:32100    0.0.0.0:0     LISTENING     103", false},
      {"  TCP    0.0.0.0:32150    0.0.0.0:0     LISTENING     104", false},
      {"  TCP    [::]:321000      [::]:0        LISTENING     105", false},
      {"  TCP    0.0.0.0:3216     0.0.0.0:0     LISTENING     106", false},
      {"  TCP    0.0.0.0:33210    0.0.0.0:0     LISTENING     107", false},
  };
  for (const Row& row : rows) {
    auto pids = listening_pids(row.line, 3210, 3215, 0);
    EXPECT_EQ(!pids.empty(), row.listed) << row.line;
  }

  // Our own program on a port that only begins with one of ours is left running.
  std::filesystem::copy_file(find_on_path("sleep").value(), cfg / "standin");
  std::filesystem::permissions(cfg / "standin", std::filesystem::perms::owner_all);
  auto standin = spawn_long_lived({(cfg / "standin").string(), "60"}, false);
  ASSERT_TRUE(standin);
  // With base() = B, the port is B followed by a 0, so 3210 would become 32100. That port only
  // begins with one of ours, so the sweep returns false and the process keeps running.
  std::string listing = "  TCP    0.0.0.0:" + std::to_string(base()) + "0     0.0.0.0:0     " +
                        "LISTENING     " + std::to_string(standin->pid) + "\n";
  TempDir bin;
  bin.write("listing.txt", listing);
  bin.write("netstat", "#!/bin/sh\ncat \"" + (bin / "listing.txt").string() + "\"\n");
  std::filesystem::permissions(bin / "netstat", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", (bin.path().string() + ":" + getenv("PATH")).c_str());
  EXPECT_FALSE(sweep_stale_listeners(base(), base() + 5, cfg / "standin"));
  int status = 0;
  EXPECT_EQ(waitpid(standin->pid, &status, WNOHANG), 0);
  kill_and_reap(*standin);
}
