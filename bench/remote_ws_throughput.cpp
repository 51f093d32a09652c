// Terminal output through the remote host: a logged-in WebSocket viewer on loopback decodes and
// checks every byte of a terminal writing flat out, beside the bare pseudo-terminal loop and,
// when it is installed, ttyd with the same client; the same flood again while a second viewer
// reads at 1 MB/s for 10 s and then stops; then the keystroke round trip over the socket.
// Fails (exit 1) when the full-speed viewer is cut off or a byte differs.
// Usage: remote_ws_throughput [bytes] [rounds]   (default 512 MiB, 3)
#include "bare_pty_loop.hpp"
#include "base/base64.hpp"
#include "bench_fixture.hpp"
#include "pty/service.hpp"
#include "remote/host_server.hpp"
#include "support/resident.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <thread>

using namespace mirevolt;
using namespace bench;
using mirevolt::testing::resident_kib;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct Viewer {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buf;

  bool open(uint16_t port, const std::string& cookie, const std::string& id) {
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::cookie, cookie);
      req.set(http::field::origin, "http://127.0.0.1:" + std::to_string(port));
    }));
    beast::error_code ec;
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/terminal/" + id, ec);
    return !ec;
  }
  void input(std::string_view bytes) {
    ws.text(true);
    ws.write(net::buffer(R"({"type":"input","data":")" + base64_encode(bytes) + "\"}"));
  }
  // The next frame's text; empty when the socket ended.
  std::string_view next() {
    buf.consume(buf.size());
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return {};
    return {static_cast<const char*>(buf.data().data()), buf.size()};
  }
};

// Decoded bytes of an output or snapshot frame; -1 for exit. `zeros_only` is cleared when a
// byte other than the flood's NUL (or the echoed newline) arrives.
int64_t frame_bytes(std::string_view f, bool* zeros_only = nullptr) {
  if (f.starts_with(R"({"type":"exit")")) return -1;
  auto start = f.find(R"("data":")");
  if (start == std::string_view::npos) return 0;
  start += 8;
  auto end = f.find('"', start);
  auto decoded = base64_decode(f.substr(start, end - start));
  if (!decoded) {
    if (zeros_only) *zeros_only = false;
    return 0;
  }
  if (zeros_only)
    for (char c : *decoded)
      if (c != '\0' && c != '\r' && c != '\n') *zeros_only = false;
  return static_cast<int64_t>(decoded->size());
}

bool g_failed = false;

// A viewer that reads the raw connection at 1 MB/s for `seconds`, then not at all; it records
// whether the server closed the connection.
struct SlowViewer {
  Viewer v;
  std::thread thread;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> read{0};

  void run(double seconds) {
    thread = std::thread([this, seconds] {
      auto& sock = v.ws.next_layer();
      std::vector<char> buf(100000);
      auto start = Clock::now();
      while (seconds_since(start) < seconds) {
        boost::system::error_code ec;
        size_t n = sock.read_some(net::buffer(buf), ec);
        if (ec) {
          closed = true;
          return;
        }
        read += n;
        // 1 MB/s: this read's share of a second.
        std::this_thread::sleep_for(std::chrono::microseconds(n));
      }
    });
  }
  // After the flood: whether the server has closed it (a read that drains to the end).
  bool ended_closed() {
    thread.join();
    if (closed) return true;
    auto& sock = v.ws.next_layer();
    sock.non_blocking(true);
    std::vector<char> buf(1 << 20);
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      boost::system::error_code ec;
      sock.read_some(net::buffer(buf), ec);
      if (ec == net::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (ec) return true;
    }
    return false;
  }
};

Figures socket_path(const AppHandlePtr& app, const AppStatePtr& state, uint16_t port,
                    const std::string& cookie, uint64_t bytes, SlowViewer* slow = nullptr) {
  auto spawned =
      pty_spawn(app, state, "/", "read go; exec head -c " + std::to_string(bytes) + " /dev/zero");
  if (!spawned) return {};
  Viewer v;
  if (!v.open(port, cookie, *spawned)) return {};
  if (slow) {
    if (!slow->v.open(port, cookie, *spawned)) return {};
    slow->run(10);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = Clock::now();
  double cpu_start = process_cpu_seconds();
  v.input("\n");
  uint64_t total = 0;
  bool zeros_only = true;
  bool exited = false;
  for (;;) {
    std::string_view f = v.next();
    if (f.empty()) break;
    int64_t n = frame_bytes(f, &zeros_only);
    if (n < 0) {
      exited = true;
      break;
    }
    total += static_cast<uint64_t>(n);
  }
  double secs = seconds_since(start);
  double cpu = process_cpu_seconds() - cpu_start;
  pty_kill(*app, *state, *spawned);
  total = total > 2 ? total - 2 : 0; // the echoed newline
  if (total != bytes || !exited || !zeros_only) {
    std::fprintf(stderr, "socket viewer: %llu of %llu bytes, %s, %s\n", (unsigned long long)total,
                 (unsigned long long)bytes, exited ? "exit seen" : "CUT OFF",
                 zeros_only ? "bytes intact" : "BYTES DIFFER");
    g_failed = true;
  }
  return {total / secs / 1e6, cpu * 1e6 / (total / 1e6)};
}

// The ttyd to compare with: $TTYD, else one on the search path; empty when there is none.
std::string ttyd_program() {
  if (const char* given = std::getenv("TTYD"); given && *given)
    return access(given, X_OK) == 0 ? given : "";
  return std::system("command -v ttyd >/dev/null 2>&1") == 0 ? "ttyd" : "";
}

// ttyd serving `head` with the same flood, read by the same kind of client over its own
// protocol (one type byte, then the output). Zero when there is no ttyd.
double ttyd_path(const std::string& program, uint64_t bytes) {
  if (program.empty()) return 0;
  const char* port = "7683";
  std::string count = std::to_string(bytes);
  std::vector<std::string> args = {
      program, "-p", port, "-i", "lo",
      "-o",    "-W", "sh", "-c", "read go; exec head -c " + count + " /dev/zero"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Its log goes nowhere: the figures are the output.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int spawned = posix_spawnp(&pid, program.c_str(), &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double rate = 0;
  try {
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), 7683});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, "tty"); }));
    ws.handshake("127.0.0.1:7683", "/ws");
    ws.binary(true);
    ws.write(net::buffer(std::string(R"({"AuthToken":"","columns":80,"rows":24})")));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ws.write(net::buffer(std::string("0\n")));
    auto start = Clock::now();
    uint64_t total = 0;
    beast::flat_buffer buf;
    while (total < bytes) {
      beast::error_code ec;
      buf.consume(buf.size());
      ws.read(buf, ec);
      if (ec) break;
      auto* p = static_cast<const char*>(buf.data().data());
      if (buf.size() > 0 && p[0] == '0') total += buf.size() - 1;
    }
    rate = total / seconds_since(start) / 1e6;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ttyd: %s\n", e.what());
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return rate;
}

void round_trip(const AppHandlePtr& app, const AppStatePtr& state, uint16_t port,
                const std::string& cookie, int rounds) {
  auto spawned = pty_spawn(app, state, "/", "stty raw -echo; echo ready; exec cat");
  if (!spawned) return;
  Viewer v;
  if (!v.open(port, cookie, *spawned)) return;
  while (true) {
    std::string_view f = v.next();
    if (f.empty() || f.find("cmVhZH") != std::string_view::npos) break; // "ready"
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> us;
  for (int i = 0; i < rounds + 50; ++i) {
    auto start = Clock::now();
    v.input("a");
    while (frame_bytes(v.next()) <= 0) {
    }
    if (i >= 50) us.push_back(seconds_since(start) * 1e6);
  }
  pty_kill(*app, *state, *spawned);
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[static_cast<size_t>(p * (us.size() - 1))]; };
  std::printf("keystroke round trip over the socket (%d rounds): p50 %.1f us, p99 %.1f us "
              "(goal p99 < 2000 us)\n",
              rounds, pct(0.50), pct(0.99));
}

} // namespace

int main(int argc, char** argv) {
  uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (512ull << 20);
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  BenchHome home("remote-bench");
  if (!home.ok() || !set_bench_password()) return 1;
  BenchApp program;
  const AppStatePtr& state = program.state;
  const AppHandlePtr& app = program.app;
  uint16_t port = program.start_remote_host(home);
  if (port == 0) return 1;
  std::string cookie = bench_login_cookie(port);

  Figures bare, socket;
  double ttyd = 0;
  const std::string ttyd_binary = ttyd_program();
  for (int i = 0; i < rounds; ++i) {
    Figures b = bare_loop(bytes);
    Figures s = socket_path(app, state, port, cookie, bytes);
    double t = ttyd_path(ttyd_binary, bytes);
    std::printf(
        "round %d: bare %.1f MB/s (%.0f cpu us/MB), socket viewer %.1f MB/s (%.0f cpu us/MB), "
        "ttyd %.1f MB/s\n",
        i + 1, b.mb_per_s, b.cpu_us_per_mb, s.mb_per_s, s.cpu_us_per_mb, t);
    if (b.mb_per_s > bare.mb_per_s) bare = b;
    if (s.mb_per_s > socket.mb_per_s) socket = s;
    ttyd = std::max(ttyd, t);
  }
  std::printf("output of %llu bytes, best of %d rounds\n", (unsigned long long)bytes, rounds);
  std::printf("  bare pty read loop:   %8.1f MB/s  %6.0f cpu us/MB\n", bare.mb_per_s,
              bare.cpu_us_per_mb);
  std::printf("  WebSocket viewer:     %8.1f MB/s  %6.0f cpu us/MB\n", socket.mb_per_s,
              socket.cpu_us_per_mb);
  std::printf("  viewer / bare:        %8.2f (goal >= 0.8)\n",
              bare.mb_per_s > 0 ? socket.mb_per_s / bare.mb_per_s : 0.0);
  if (ttyd > 0)
    std::printf("  viewer / ttyd:        %8.2f (goal >= 2)\n", socket.mb_per_s / ttyd);
  else
    std::printf("  viewer / ttyd:        skipped: no ttyd (set TTYD to its path; Debian 12 has "
                "no ttyd package)\n");

  // The same flood while a second viewer reads at 1 MB/s for 10 s, then stops.
  size_t rss_before = resident_kib();
  SlowViewer slow;
  Figures with_slow = socket_path(app, state, port, cookie, bytes, &slow);
  bool slow_closed = slow.ended_closed();
  size_t rss_after = resident_kib();
  std::printf("with a viewer reading 1 MB/s for 10 s, then nothing:\n");
  std::printf("  full-speed viewer:    %8.1f MB/s, %.2f of its rate alone (goal >= 0.8)\n",
              with_slow.mb_per_s, socket.mb_per_s > 0 ? with_slow.mb_per_s / socket.mb_per_s : 0.0);
  std::printf("  slow viewer:          read %.1f MB, %s\n", slow.read.load() / 1e6,
              slow_closed ? "closed by the server" : "STILL OPEN");
  std::printf("  resident memory:      %+.1f MiB over the run\n",
              (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / 1024);
  if (!slow_closed) g_failed = true;
  round_trip(app, state, port, cookie, 2000);
  remote_host_stop(*state);
  kill_all_terminals(*state);
  home.remove();
  std::fflush(stdout);
  _exit(g_failed ? 1 : 0);
}
