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

} // namespace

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
