#pragma once
// What every request of one running remote host shares. Built at start from the
// configuration; only the password hash changes while it runs.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/blocking_pool.hpp"
#include "base/guarded.hpp"
#include "remote/connection_limits.hpp"
#include "remote/login_limiter.hpp"
#include "remote/session_store.hpp"
#include "remote/socket_registry.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirevolt {

struct RemoteServerState {
  explicit RemoteServerState(RemoteClock clock) : sessions(clock), login_attempts(clock) {}

  AppHandlePtr app;
  AppStatePtr app_state;
  BlockingPool* blocking = nullptr; // the remote lane: the browsers' commands
  BlockingPool* logins = nullptr;   // the login lane: password checks
  std::string host_name;
  uint16_t port = 0;
  std::vector<std::string> allowed_origins;
  uint64_t session_expiry_secs = 3600;
  bool secure_cookie = false; // tunnelOnly
  bool tunnel_only = false;   // logins count under the tunnel's client address
  bool lan = false;
  Guarded<std::optional<std::string>> password_hash;
  SessionStore sessions;
  LoginLimiter login_attempts;
  SocketRegistry sockets;
  std::shared_ptr<ConnectionLimits> connections = std::make_shared<ConnectionLimits>();
};

using RemoteServerStatePtr = std::shared_ptr<RemoteServerState>;

} // namespace mirevolt
