#pragma once
// One accepted connection: requests read with explicit limits, the Host gate first, then the
// routes; an upgrade hands the connection to its WebSocket session.
#include "remote/server_state.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace mirevolt {

inline constexpr size_t kRemoteHeaderLimit = 16u << 10;
inline constexpr size_t kRemoteBodyLimit = 64u << 10;

// `socket` must be bound to a strand of its own.
void run_http_session(boost::asio::ip::tcp::socket socket, RemoteServerStatePtr state);

} // namespace mirevolt
