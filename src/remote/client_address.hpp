#pragma once
// The client a login is counted under. Behind the quick tunnel every browser connects from
// loopback; the tunnel names the real client in `CF-Connecting-IP`.
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// The address text that the login limiter keys on: the peer's address, or in tunnelOnly mode,
// for a loopback peer, the address `CF-Connecting-IP` carries (an IPv6 one by its /64, the
// block one host is given). A header that is no address leaves the peer's.
std::string login_client_address(std::string_view peer_address,
                                 std::optional<std::string_view> connecting_ip, bool tunnel_only);

} // namespace mirevolt
