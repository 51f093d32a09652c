#pragma once
// One browser watching one terminal over "/ws/terminal/{id}": the terminal's feed framed as
// snapshot, output and exit; input and resize frames from the browser. Everything runs on the
// connection's strand. A viewer that stalls long enough to stop holding the terminal is cut off.
#include "pty/service.hpp"
#include "remote/server_state.hpp"
#include "remote/websocket_handshake.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr size_t kTerminalSocketMessageMax = 1u << 20;

// Takes over the upgraded connection; the session keeps itself alive until it ends. `owner`
// is the key of the login session that opened it; `connection` is held while it lives.
void run_terminal_socket(boost::asio::ip::tcp::socket socket, HttpRequest upgrade,
                         RemoteServerStatePtr state, std::string term_id,
                         TerminalSubscription subscription, std::string owner,
                         std::optional<ConnectionTicket> connection = std::nullopt);

// The frame texts, built around the service's base64 without re-encoding.
std::string terminal_output_frame(std::string_view base64);
std::string terminal_snapshot_frame(std::string_view base64);
std::string terminal_error_frame(std::string_view message);
inline constexpr std::string_view kTerminalExitFrame = R"({"type":"exit"})";

} // namespace mirevolt
