#pragma once
// One browser watching one terminal over "/ws/terminal/{id}": the snapshot, then the stream;
// input and resize frames from the browser. Everything runs on the connection's strand.
#include "pty/service.hpp"
#include "remote/server_state.hpp"
#include "remote/websocket_handshake.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Output frames merged from several chunks stop growing at this size.
inline constexpr size_t kTerminalMergedFrameMax = 1u << 20;

// Queues one output chunk behind `frames`: a flood arrives as many small chunks, and one write
// each would cost a wake-up and a system call per chunk. The chunk joins the last frame when
// that one is output, is at or after `first_unsent`, ends on a whole base64 group (no padding)
// and stays within `max_frame`; otherwise it is a frame of its own.
void add_terminal_output(std::vector<std::string>& frames, size_t first_unsent,
                         std::string_view base64, size_t max_frame = kTerminalMergedFrameMax);

} // namespace mirevolt
