// Sockets opened with a login session end when that session does.
#include "remote/remote_fixture.hpp"
#include "remote/session_expiry.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

class SessionEnd : public RemoteHostTest {};

// Reads until the socket ends, or for at most 15 s; answers how long that took.
std::chrono::steady_clock::duration until_closed(WsClient& ws) {
  auto t0 = std::chrono::steady_clock::now();
  while (ws.read() && std::chrono::steady_clock::now() - t0 < 15s) {
  }
  return std::chrono::steady_clock::now() - t0;
}

// A keep-alive HTTP connection, written and read by hand.
class KeepAlive {
public:
  explicit KeepAlive(uint16_t port) : port_(port), socket_(io_) {
    beast::error_code ec;
    socket_.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    set_read_timeout(socket_, 20);
  }
  // The status of one request on this connection; 0 when it failed.
  int request(http::verb method, const std::string& target, const std::string& cookie,
              const std::string& body = "") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.keep_alive(true);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    if (method == http::verb::post) {
      req.set(http::field::content_type, "application/x-www-form-urlencoded");
      req.body() = body;
      req.prepare_payload();
    }
    beast::error_code ec;
    http::write(socket_, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(socket_, buffer_, res, ec);
    if (ec) return 0;
    last_cookie_ = std::string(res[http::field::set_cookie]);
    last_cookie_ = last_cookie_.substr(0, last_cookie_.find(';'));
    return static_cast<int>(res.result_int());
  }
  const std::string& last_cookie() const { return last_cookie_; }
  // Waits until the server ends the connection, for at most 15 s; answers how long that took.
  std::chrono::steady_clock::duration until_closed() {
    set_read_timeout(socket_, 15);
    auto t0 = std::chrono::steady_clock::now();
    char c;
    beast::error_code ec;
    while (!ec)
      socket_.read_some(net::buffer(&c, 1), ec);
    return std::chrono::steady_clock::now() - t0;
  }

private:
  uint16_t port_;
  net::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string last_cookie_;
};

} // namespace

// A logged-in keep-alive connection holds a place that idle connections cannot take; it ends
// with its login session (expired or kicked), like the sockets, instead of idling on.
TEST_F(SessionEnd, KeepAliveConnectionsEndWithTheirSession) {
  struct Row {
    const char* name;
    uint64_t expiry_secs;
    bool login_on_connection; // else a cookie from a login elsewhere
    bool kick;
  };
  const Row rows[] = {
      {"expires", 3, false, false},
      {"logged in on it, expires", 3, true, false},
      {"kicked", 3600, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    configure([&](Config& c) { c.remoteSessionExpiry = row.expiry_secs; });
    uint16_t port = start();
    KeepAlive conn(port);
    std::string cookie;
    if (row.login_on_connection) {
      ASSERT_EQ(conn.request(http::verb::post, "/login", "", "password=correct%20horse"), 303);
      cookie = conn.last_cookie();
    } else {
      cookie = login(port);
    }
    auto opened = std::chrono::steady_clock::now();
    ASSERT_EQ(conn.request(http::verb::get, "/api/terminals", cookie), 200);
    if (row.kick) {
      WsClient proxy;
      ASSERT_EQ(
          proxy.connect(port, "/ws/proxy", {{"Cookie", cookie}, {"Origin", own_origin(port)}}),
          101);
      auto first = proxy.read_json();
      ASSERT_TRUE(first);
      std::string client = (*first)["payload"]["clientId"].get<std::string>();
      ASSERT_EQ(conn.request(http::verb::get, "/api/terminals", cookie), 200);
      ASSERT_TRUE(t.call("kick_client", {{"clientId", client}}).is_ok());
      EXPECT_LT(conn.until_closed(), 5s);
    } else {
      EXPECT_LT(conn.until_closed(), 8s);
      EXPECT_GE(std::chrono::steady_clock::now() - opened, 1500ms);
    }
    EXPECT_EQ(http_get(port, "/api/terminals", {{"Cookie", cookie}}).status, 401);
    t.call("stop_remote_host");
  }
}

TEST_F(SessionEnd, TerminalAndProxySocketsCloseWhenTheirSessionExpires) {
  configure([](Config& c) { c.remoteSessionExpiry = 3; });
  uint16_t port = start();
  std::string cookie = login(port);
  std::string id = spawn("while :; do echo tick; sleep 0.2; done");
  WsClient terminal, proxy;
  ASSERT_EQ(open_terminal(terminal, port, cookie, id), 101);
  ASSERT_EQ(proxy.connect(port, "/ws/proxy", {{"Cookie", cookie}, {"Origin", own_origin(port)}}),
            101);
  auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(terminal.read()); // live while the session is

  auto waited = until_closed(terminal);
  EXPECT_LT(waited, 8s);
  auto proxy_waited = until_closed(proxy);
  EXPECT_LT(proxy_waited, 8s);
  // Not before the session's end.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 1500ms);
  EXPECT_EQ(http_get(port, "/api/terminals", {{"Cookie", cookie}}).status, 401);
  WsClient again;
  EXPECT_EQ(open_terminal(again, port, cookie, id), 401);
  // The terminal itself runs on.
  EXPECT_TRUE(session(id));
}

// A socket registered for a session that is already gone (revoked while it was being opened)
// is closed by the next pass, and sockets of live sessions are left alone.
TEST_F(SessionEnd, APassClosesOnlySocketsOfEndedSessions) {
  start();
  auto server = t.state->remote_host.copy()->server;
  auto token = server->sessions.create(3600);
  ASSERT_TRUE(token);
  std::string live = *server->sessions.key_of(*token);
  int closed_live = 0, closed_gone = 0;
  server->sockets.add([&] { ++closed_live; }, live);
  server->sockets.add([&] { ++closed_gone; }, "0123456789abcdef");
  close_sockets_of_ended_sessions(*server);
  EXPECT_EQ(closed_live, 0);
  EXPECT_EQ(closed_gone, 1);
  server->sessions.revoke(live);
  close_sockets_of_ended_sessions(*server);
  EXPECT_EQ(closed_live, 1);
}
