#pragma once
// Who may talk to the remote host: the Host allow-list (against DNS rebinding), checked first
// on every request, and the Origin gate of both WebSockets.
#include "remote/server_state.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

// The machine's current IPv4 addresses in dotted decimal.
std::vector<std::string> machine_ipv4_addresses();

struct HostGateInputs {
  std::string host_name;
  uint16_t port = 0;
  bool lan = false;
  std::vector<std::string> lan_addresses;
  std::optional<std::string> tunnel_url;
  std::vector<std::string> allowed_origins;
};
HostGateInputs host_gate_inputs(const RemoteServerState& state);

// The Host header names localhost, 127.0.0.1, our host name, in lan mode an address of the
// machine, or an allowed origin's host (a port, if given, must be ours), or the tunnel's host
// (no port or 443). Names compare without regard to case.
bool host_allowed(std::string_view host_header, const HostGateInputs& in);

// The request came in through the running tunnel (its Host is the tunnel's host).
bool via_tunnel(std::string_view host_header, const HostGateInputs& in);

// The Origin header of a WebSocket upgrade; none when absent. Absent or not visible ASCII is
// refused only in lan mode; otherwise the exact own origins, "https://127.0.0.1:" and
// "https://localhost:" prefixes, listed origins, the tunnel's origin and, in lan mode, this
// machine's addresses and host name on our port.
bool origin_allowed(std::optional<std::string_view> origin, const HostGateInputs& in);

// A login POST that a page elsewhere sent: the browser's `Sec-Fetch-Site` says "cross-site" or
// "same-site" (whatever the other headers say), or its Origin, or without one its Referer, is
// present and names no origin of ours. Our own login page sends the origin "null" (its
// referrer policy is "no-referrer"), which counts as ours only when `Sec-Fetch-Site` says the
// request came from the same origin.
bool login_from_elsewhere(std::optional<std::string_view> origin,
                          std::optional<std::string_view> referer,
                          std::optional<std::string_view> fetch_site, const HostGateInputs& in);

} // namespace mirevolt
