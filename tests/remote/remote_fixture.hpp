#pragma once
// A headless application with a configuration of its own and the remote host on a port range
// chosen per process, so parallel runs never meet on the same ports.
#include "app/config.hpp"
#include "base/process.hpp"
#include "pty/terminal_fixture.hpp"
#include "remote/client.hpp"
#include "remote/host_server.hpp"
#include "remote/server_state.hpp"
#include "remote/tunnel.hpp"

#include <random>
#include <unistd.h>

namespace mirevolt::testing {

inline uint16_t test_port_base() {
  static const uint16_t base = [] {
    std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    // Below the kernel's ephemeral range, so outgoing connections never hold them.
    return static_cast<uint16_t>(20000 + (rng() % 1200) * 10);
  }();
  return base;
}

inline constexpr const char* kPassword = "correct horse";

class RemoteHostTest : public TerminalTest {
protected:
  TempDir cfg;

  void SetUp() override {
    set_config_search_start(cfg.path());
    remote_host_settings() = RemoteHostSettings{
        .first_port = test_port_base(),
        .last_port = static_cast<uint16_t>(test_port_base() + 5),
        .sweep_program = cfg / "no-such-program",
    };
  }
  void TearDown() override {
    remote_host_stop(*t.state);
    set_config_search_start({});
    remote_host_settings() = RemoteHostSettings{};
  }

  void set_password(const std::string& pw = kPassword) {
    Answer a = t.call("set_remote_password", {{"password", pw}});
    ASSERT_TRUE(a.is_ok()) << a.error;
  }
  void configure(const std::function<void(Config&)>& change) {
    ASSERT_TRUE(update_config(change).ok());
  }
  void set_mode(RemoteExposureMode mode) {
    configure([&](Config& c) { c.remoteExposureMode = mode; });
  }

  // Sets the password when none is set, starts the server, answers its port.
  uint16_t start() {
    if (!load_config().remotePassword) set_password();
    Answer a = t.call("start_remote_host");
    EXPECT_TRUE(a.is_ok()) << a.error;
    if (!a.is_ok()) return 0;
    return a.value["port"].get<uint16_t>();
  }

  std::string login(uint16_t port, const std::string& pw = kPassword) {
    HttpReply r = login_post(port, pw);
    EXPECT_EQ(r.status, 303) << r.body;
    return session_cookie_of(r);
  }

  // Starts the server, logs in and opens a socket on a new terminal running `command`.
  struct Watched {
    uint16_t port = 0;
    std::string cookie;
    std::string id;
  };
  Watched start_and_watch(WsClient& ws, const std::string& command) {
    Watched w;
    w.port = start();
    w.cookie = login(w.port);
    w.id = spawn(command);
    EXPECT_EQ(open_terminal(ws, w.port, w.cookie, w.id), 101);
    return w;
  }

  // Reads until the server ends the socket with the stop's close frame.
  static void expect_stopped(WsClient& ws) {
    while (ws.read()) {
    }
    EXPECT_EQ(ws.close_reason().code, websocket::close_code::going_away);
    EXPECT_EQ(std::string(ws.close_reason().reason.c_str()), "Remote access stopped");
  }

  static std::string own_origin(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // A logged-in terminal socket; answers the handshake status.
  int open_terminal(WsClient& ws, uint16_t port, const std::string& cookie, const std::string& id,
                    int recv_buffer = 0) {
    return ws.connect(port, "/ws/terminal/" + id,
                      {{"Cookie", cookie}, {"Origin", own_origin(port)}}, "127.0.0.1", recv_buffer);
  }
};

// A running server and the cookie of a real login.
class LoggedInTest : public RemoteHostTest {
protected:
  uint16_t port = 0;
  std::string cookie;
  void SetUp() override {
    RemoteHostTest::SetUp();
    port = start();
    cookie = login(port);
  }
};

} // namespace mirevolt::testing
