// Connections without a password against the built server: idle ones from another process,
// with this process's open-files limit lowered, must leave a logged-in browser, the terminals
// and the configuration working.
#include "remote/connection_limits.hpp"
#include "remote/listener.hpp"
#include "remote/remote_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// Another process that opens `count` idle connections to 127.0.0.1:`port` (after `delay`) and
// holds them until this object is gone; with `reconnect` it opens a new one for each the
// server closes.
class IdleConnections {
public:
  IdleConnections(uint16_t port, int count, bool reconnect = false,
                  std::chrono::milliseconds delay = 0ms) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold[1]);
      usleep(static_cast<useconds_t>(delay.count() * 1000));
      run(port, count, reconnect, ready[1], hold[0]);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    ready_ = ready[0];
    if (delay == 0ms) wait_ready();
  }
  // Waits until the connections are open.
  void wait_ready() {
    if (ready_ < 0) return;
    if (read(ready_, &made_, sizeof made_) != sizeof made_) made_ = -1;
    close(ready_);
    ready_ = -1;
  }
  ~IdleConnections() {
    if (ready_ >= 0) close(ready_);
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  int made() const { return made_; }

private:
  static int open_one(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // In the child: only system calls from here on.
  [[noreturn]] static void run(uint16_t port, int count, bool reconnect, int ready, int hold) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    static int fds[4096];
    int made = 0;
    for (int i = 0; i < count && i < 4096; ++i) {
      fds[i] = open_one(port);
      made += fds[i] >= 0;
    }
    (void)!write(ready, &made, sizeof made);
    fcntl(hold, F_SETFL, O_NONBLOCK);
    char c;
    while (read(hold, &c, 1) < 0 && errno == EAGAIN) {
      if (!reconnect) {
        usleep(20000);
        continue;
      }
      for (int i = 0; i < count && i < 4096; ++i) {
        char buf[256];
        if (fds[i] >= 0 && recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) != 0 && errno == EAGAIN)
          continue;
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = open_one(port);
      }
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  int ready_ = -1;
  int made_ = 0;
};

// Lowers this process's soft open-files limit for the test's length.
class LoweredOpenFiles {
public:
  explicit LoweredOpenFiles(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered{soft, saved_.rlim_max};
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredOpenFiles() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }
  rlim_t hard() const { return saved_.rlim_max; }

private:
  rlimit saved_{};
  bool ok_ = false;
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Connections : public RemoteHostTest {};

} // namespace

TEST(ConnectionCaps, FollowTheOpenFilesLimit) {
  struct Row {
    uint64_t open_files;
    size_t total, per_address, pending, pending_per_address;
  };
  const Row rows[] = {
      {1024, 256, 128, 64, 16},
      {20000, 1024, 512, 256, 64},
      {UINT64_MAX, 1024, 512, 256, 64},
      {64, 16, 8, 4, 2},
  };
  for (const Row& row : rows) {
    ConnectionCaps c = connection_caps_for(row.open_files);
    EXPECT_EQ(c.total, row.total) << row.open_files;
    EXPECT_EQ(c.per_address, row.per_address) << row.open_files;
    EXPECT_EQ(c.pending, row.pending) << row.open_files;
    EXPECT_EQ(c.pending_per_address, row.pending_per_address) << row.open_files;
  }
}

TEST(ConnectionLimits, PendingConnectionsMakeWayOldestFirstAndTotalsHold) {
  auto limits = std::make_shared<ConnectionLimits>(
      ConnectionCaps{.total = 6, .per_address = 4, .pending = 3, .pending_per_address = 2});
  std::vector<std::string> evicted;
  auto admit = [&](const std::string& address, const std::string& name) {
    return limits->admit(address, [&evicted, name] { evicted.push_back(name); });
  };
  auto a1 = admit("A", "a1");
  auto a2 = admit("A", "a2");
  ASSERT_TRUE(a1 && a2);
  auto a3 = admit("A", "a3"); // A's share of pending is two: its oldest makes way
  ASSERT_TRUE(a3);
  EXPECT_EQ(evicted, std::vector<std::string>{"a1"});
  (*a2)->logged_in();
  auto b1 = admit("B", "b1");
  auto c1 = admit("C", "c1"); // three pending (a3, b1, c1) now
  ASSERT_TRUE(b1 && c1);
  auto d1 = admit("D", "d1"); // pending full: the oldest of all (a3) makes way
  ASSERT_TRUE(d1);
  EXPECT_EQ(evicted, (std::vector<std::string>{"a1", "a3"}));
  EXPECT_EQ(limits->counts().pending, 3u);
  a1.reset(); // an evicted connection's end frees nothing twice
  a3.reset();
  EXPECT_EQ(limits->counts().total, 4u);

  // Logged-in connections are never evicted; when they fill the total, new ones are refused.
  std::vector<ConnectionTicket> held;
  for (auto* t : {&b1, &c1, &d1})
    (**t)->logged_in();
  for (int i = 0; i < 2; ++i) {
    auto e = admit("E", "e");
    ASSERT_TRUE(e);
    (*e)->logged_in();
    held.push_back(*e);
  }
  EXPECT_EQ(limits->counts().total, 6u);
  EXPECT_FALSE(admit("F", "f"));
  held.pop_back();
  EXPECT_TRUE(admit("F", "f"));
  // One address gets at most its share of the total.
  EXPECT_EQ(evicted.size(), 2u);
}

// A pending connection that has begun sending its request never makes way for one that has
// sent nothing: the oldest silent one goes instead, and when every candidate is sending, the
// newcomer is turned away.
TEST(ConnectionLimits, ConnectionsSendingTheirRequestAreNotEvictedForSilentOnes) {
  auto limits = std::make_shared<ConnectionLimits>(
      ConnectionCaps{.total = 10, .per_address = 8, .pending = 3, .pending_per_address = 2});
  std::vector<std::string> evicted;
  auto admit = [&](const std::string& address, const std::string& name, bool sending = false) {
    return limits->admit(
        address, [&evicted, name] { evicted.push_back(name); }, sending);
  };
  auto a1 = admit("A", "a1");
  auto a2 = admit("A", "a2");
  ASSERT_TRUE(a1 && a2);
  (*a1)->sending(true);
  auto a3 = admit("A", "a3"); // A's share is full: the silent a2 goes, not the older a1
  ASSERT_TRUE(a3);
  EXPECT_EQ(evicted, std::vector<std::string>{"a2"});
  (*a3)->sending(true);
  EXPECT_FALSE(admit("A", "a4")); // both of A's are sending: the newcomer is refused
  EXPECT_EQ(evicted, std::vector<std::string>{"a2"});
  auto a5 = admit("A", "a5", true); // a request already under way is refused the same way
  EXPECT_FALSE(a5);
  EXPECT_EQ(limits->counts().sending, 2u);

  // The pending cap of all addresses: the oldest silent connection of any address goes.
  auto b1 = admit("B", "b1");
  ASSERT_TRUE(b1);
  auto c1 = admit("C", "c1", true); // admitted while sending: never the one to go
  ASSERT_TRUE(c1);
  EXPECT_EQ(evicted, (std::vector<std::string>{"a2", "b1"}));
  EXPECT_FALSE(admit("D", "d1")); // a1, a3 and c1 are all sending
  // An answered request leaves its connection silent again until the next one begins.
  (*a1)->sending(false);
  auto d2 = admit("D", "d2");
  ASSERT_TRUE(d2);
  EXPECT_EQ(evicted, (std::vector<std::string>{"a2", "b1", "a1"}));
  // A logged-in connection leaves the pending ones; its marks change nothing.
  (*a3)->logged_in();
  (*a3)->sending(false);
  auto counts = limits->counts();
  EXPECT_EQ(counts.pending, 2u);
  EXPECT_EQ(counts.sending, 1u);
  EXPECT_TRUE(admit("E", "e1"));
}

// Another process floods from the browser's own address, reconnecting every connection the
// server closes; each request the browser has begun to send is answered, even when its rest
// comes 300 ms later.
TEST_F(Connections, AFloodFromTheSameAddressLeavesRequestsUnderWayAnswered) {
  LoweredOpenFiles lowered(1024);
  ASSERT_TRUE(lowered.ok());
  if (lowered.hard() < 2048) GTEST_SKIP() << "the hard open-files limit is too low to attack";
  uint16_t port = start();
  std::string cookie = login(port);
  IdleConnections flood(port, 1100, true);
  int answered = 0;
  constexpr int kTries = 20;
  for (int i = 0; i < kTries; ++i) {
    net::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec) << ec.message();
    set_read_timeout(socket, 20);
    net::write(socket, net::buffer(std::string("GET /api/terminals HTTP/1.1\r\n")), ec);
    std::this_thread::sleep_for(300ms);
    std::string rest = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                       "\r\nConnection: close\r\n\r\n";
    net::write(socket, net::buffer(rest), ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    if (!ec) http::read(socket, buf, res, ec);
    answered += !ec && res.result_int() == 200;
  }
  EXPECT_EQ(answered, kTries);
}

TEST_F(Connections, IdleConnectionsLeaveTheBrowserTerminalsAndConfigurationWorking) {
  constexpr rlim_t kLowered = 1024;
  LoweredOpenFiles lowered(kLowered);
  ASSERT_TRUE(lowered.ok());
  if (lowered.hard() < 2048) GTEST_SKIP() << "the hard open-files limit is too low to attack";
  uint16_t port = start();
  std::string cookie = login(port);

  IdleConnections idle(port, 1100);
  EXPECT_GE(idle.made(), 1000);
  auto server = t.state->remote_host.copy()->server;
  EXPECT_LE(server->connections->counts().total, server->connections->caps().total);

  // A logged-in browser, from the attacker's address and from another.
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(source);
    HttpReply list = http_call(
        port, {.target = "/api/terminals", .headers = {{"Cookie", cookie}}, .source = source});
    EXPECT_EQ(list.status, 200);
    HttpReply page = http_call(port, {.target = "/login", .source = source});
    EXPECT_EQ(page.status, 200);
  }
  // The desktop's terminals and configuration.
  std::string id = spawn("echo spawned-under-attack; sleep 30");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(wait_output(id, "spawned-under-attack"));
  WsClient ws;
  EXPECT_EQ(ws.connect(port, "/ws/terminal/" + id,
                       {{"Cookie", cookie}, {"Origin", own_origin(port)}}, "127.0.0.1", 0,
                       "127.0.0.2"),
            101);
  auto snapshot = ws.read_json();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["type"], "snapshot");
  Answer saved = t.call("save_config_cmd", {{"data", {{"gridCols", 5}}}});
  EXPECT_TRUE(saved.is_ok()) << saved.error;
  Answer config = t.call("get_config");
  ASSERT_TRUE(config.is_ok()) << config.error;
  EXPECT_EQ(config.value["gridCols"], 5);
}

// An attacker that reconnects every connection the server closes: the browser of another
// address still gets through, and the server's count stays within its caps.
TEST_F(Connections, ReconnectingAttackerLeavesOtherAddressesServed) {
  LoweredOpenFiles lowered(1024);
  ASSERT_TRUE(lowered.ok());
  if (lowered.hard() < 2048) GTEST_SKIP() << "the hard open-files limit is too low to attack";
  uint16_t port = start();
  std::string cookie = login(port);
  IdleConnections idle(port, 1100, true);
  auto server = t.state->remote_host.copy()->server;
  for (int i = 0; i < 5; ++i) {
    HttpReply list = http_call(
        port, {.target = "/api/terminals", .headers = {{"Cookie", cookie}}, .source = "127.0.0.2"});
    EXPECT_EQ(list.status, 200) << i;
    HttpReply wrong =
        http_call(port, {.method = http::verb::post,
                         .target = "/login",
                         .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                         .body = "password=" + std::string(kPassword),
                         .source = "127.0.0.3"});
    EXPECT_EQ(wrong.status, 303) << i;
    auto counts = server->connections->counts();
    EXPECT_LE(counts.total, server->connections->caps().total);
    EXPECT_LE(counts.pending, server->connections->caps().pending);
  }
}

// With no descriptor left the listener waits between tries instead of spinning on a socket
// that stays readable, and accepts again once descriptors are free.
TEST_F(Connections, OutOfDescriptorsTheListenerPausesAndRecovers) {
  uint16_t port = start();
  std::string cookie = login(port);
  IdleConnections idle(port, 40, false, 500ms);
  double cpu = 0;
  {
    // The lowest free descriptor becomes the limit: nothing more can be opened.
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    LoweredOpenFiles lowered(static_cast<rlim_t>(probe));
    ASSERT_TRUE(lowered.ok());
    idle.wait_ready();
    ASSERT_EQ(idle.made(), 40);
    double before = process_cpu_seconds();
    std::this_thread::sleep_for(2s);
    cpu = process_cpu_seconds() - before;
  }
  EXPECT_LT(cpu, 0.3) << "seconds of CPU in 2 s without descriptors";
  HttpReply list = http_get(port, "/api/terminals", {{"Cookie", cookie}});
  EXPECT_EQ(list.status, 200);
}
