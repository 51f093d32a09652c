// Terminal output through the remote host: a logged-in WebSocket viewer on loopback decodes and
// counts every byte of a terminal writing flat out, beside the bare pseudo-terminal loop; then
// the keystroke round trip over the socket.
// Usage: remote_ws_throughput [bytes] [rounds]   (default 512 MiB, 3)
#include "app/config.hpp"
#include "app/state.hpp"
#include "bare_pty_loop.hpp"
#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "pty/service.hpp"
#include "remote/host_server.hpp"
#include "remote/password.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace mirevolt;
using namespace bench;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kPassword = "bench password";

std::string login_cookie(uint16_t port) {
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::post, "/login", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.body() = "password=bench+password";
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  std::string cookie(res[http::field::set_cookie]);
  return cookie.substr(0, cookie.find(';'));
}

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

// Decoded bytes of an output or snapshot frame; -1 for exit.
int64_t frame_bytes(std::string_view f) {
  if (f.starts_with(R"({"type":"exit")")) return -1;
  auto start = f.find(R"("data":")");
  if (start == std::string_view::npos) return 0;
  start += 8;
  auto end = f.find('"', start);
  auto decoded = base64_decode(f.substr(start, end - start));
  return decoded ? static_cast<int64_t>(decoded->size()) : 0;
}

Figures socket_path(const AppHandlePtr& app, const AppStatePtr& state, uint16_t port,
                    const std::string& cookie, uint64_t bytes) {
  auto spawned =
      pty_spawn(app, state, "/", "read go; exec head -c " + std::to_string(bytes) + " /dev/zero");
  if (!spawned) return {};
  Viewer v;
  if (!v.open(port, cookie, *spawned)) return {};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto start = Clock::now();
  double cpu_start = process_cpu_seconds();
  v.input("\n");
  uint64_t total = 0;
  for (;;) {
    std::string_view f = v.next();
    if (f.empty()) break;
    int64_t n = frame_bytes(f);
    if (n < 0) break;
    total += static_cast<uint64_t>(n);
  }
  double secs = seconds_since(start);
  double cpu = process_cpu_seconds() - cpu_start;
  pty_kill(*app, *state, *spawned);
  total = total > 2 ? total - 2 : 0; // the echoed newline
  if (total < bytes)
    std::fprintf(stderr, "socket viewer saw %llu bytes\n", (unsigned long long)total);
  return {total / secs / 1e6, cpu * 1e6 / (total / 1e6)};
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
  char home[] = "/tmp/remote-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  setenv("SHELL", "/bin/bash", 1);
  set_config_search_start(home);
  auto hash = remote_password_hash(kPassword);
  if (!hash || update_config([&](Config& c) { c.remotePassword = *hash; })) return 1;

  Runtime runtime;
  auto state = std::make_shared<AppState>();
  auto app = std::make_shared<AppHandle>();
  app->deliver_event = [](const std::string&, const json&) {};
  remote_host_settings().first_port = 0;
  remote_host_settings().last_port = 0;
  remote_host_settings().sweep_program = std::filesystem::path(home) / "none";
  auto started = start_remote_host(app, state, runtime);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  uint16_t port = (*started)["port"].get<uint16_t>();
  std::string cookie = login_cookie(port);

  Figures bare, socket;
  for (int i = 0; i < rounds; ++i) {
    Figures b = bare_loop(bytes);
    Figures s = socket_path(app, state, port, cookie, bytes);
    std::printf("round %d: bare %.1f MB/s, socket viewer %.1f MB/s (%.0f cpu us/MB)\n", i + 1,
                b.mb_per_s, s.mb_per_s, s.cpu_us_per_mb);
    if (b.mb_per_s > bare.mb_per_s) bare = b;
    if (s.mb_per_s > socket.mb_per_s) socket = s;
  }
  std::printf("output of %llu bytes, best of %d rounds\n", (unsigned long long)bytes, rounds);
  std::printf("  bare pty read loop:   %8.1f MB/s\n", bare.mb_per_s);
  std::printf("  WebSocket viewer:     %8.1f MB/s  %6.0f cpu us/MB\n", socket.mb_per_s,
              socket.cpu_us_per_mb);
  std::printf("  viewer / bare:        %8.2f (goal >= 0.8)\n",
              bare.mb_per_s > 0 ? socket.mb_per_s / bare.mb_per_s : 0.0);
  round_trip(app, state, port, cookie, 2000);
  remote_host_stop(*state);
  kill_all_terminals(*state);
  std::filesystem::remove_all(home);
  std::fflush(stdout);
  _exit(0);
}
