#pragma once
// One browser running the desktop interface over "/ws/proxy": its command invokes, the remote
// events every client sees, and the terminal streams it listens to. Each connection is a
// registered remote client from its start to its end.
#include "base/result.hpp"
#include "remote/proxy_message.hpp"
#include "remote/server_state.hpp"
#include "remote/websocket_handshake.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace mirevolt {

inline constexpr size_t kProxySocketMessageMax = kProxyMessageMax;
// Text waiting for a slow client; a frame that would pass this ends its session.
inline constexpr size_t kProxyOutgoingLimit = 16u << 20;
// Commands of one client (other than the inline ones, which run one at a time) running or
// waiting in the remote lane; the socket is not read while this many are in flight, so one
// client cannot hold the lane alone.
inline constexpr size_t kProxyClientInvokes = 16;

struct ProxyClientInfo {
  std::string device_name; // the `device_name` query parameter, else "Remote client"
  std::string ip;          // without the port
  std::string owner;       // key of the login session that opened the socket
  std::optional<ConnectionTicket> connection; // held while the socket lives
};

// Takes over the upgraded connection; the session keeps itself alive until it ends.
void run_proxy_socket(boost::asio::ip::tcp::socket socket, HttpRequest upgrade,
                      RemoteServerStatePtr state, ProxyClientInfo client);

// The query of a request target as form-encoded pairs ("+" a space, "%XY" a byte, a malformed
// escape kept as it is); a later value of a name replaces an earlier one. Fails with the
// reader's description when a name or value is not UTF-8.
using QueryValues = std::map<std::string, std::string>;
Result<QueryValues> read_query(std::string_view target);

} // namespace mirevolt
