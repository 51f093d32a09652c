#pragma once
// The quick tunnel's record while it runs, and the search for its program.
#include "app/state.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace mirevolt {

struct TunnelHandle {
  std::string url; // "https://{host}", no trailing slash
  LongLivedChild child;
};

// "cloudflared" when that program answers "--version" within `probe_limit` (a program that
// hangs counts as missing), else the downloaded copy when it exists, else none.
std::optional<std::string>
tunnel_find_cloudflared(std::chrono::milliseconds probe_limit = std::chrono::seconds(5));

// The downloaded copy: "mirevolt/cloudflared" in the user data directory; none when unknown.
std::optional<std::filesystem::path> downloaded_cloudflared_path();

inline constexpr std::chrono::seconds kTunnelAddressWait{30};

// Starts the program for the running remote host and answers its public address; a running
// tunnel's address when there is one. Starts are serialised, so overlapping calls never run
// two programs. `wait` is how long the program may take to print its address.
Result<std::string> start_tunnel(const AppStatePtr& state,
                                 std::chrono::milliseconds wait = kTunnelAddressWait);

// Runs the program against `port`, waits for its address and registers the tunnel, provided
// `server` is still the registered remote host; otherwise the program is killed.
Result<std::string> tunnel_worker(AppState& state, const std::string& program, uint16_t port,
                                  const std::shared_ptr<RemoteHostHandle>& server,
                                  std::chrono::milliseconds wait);

// Takes the tunnel out of the state, kills and reaps its program. True always.
bool stop_tunnel(AppState& state);
void end_tunnel(const std::shared_ptr<TunnelHandle>& tunnel);

// The running tunnel's public URL; none when no tunnel is recorded.
std::optional<std::string> running_tunnel_url(AppState& state);

} // namespace mirevolt
