/*
 * Chooses the address text a login is counted under. The peer's own address is kept unless
 * tunnel-only mode is on, the peer is loopback and the forwarded header parses as an address. The
 * header's address is trimmed of spaces and tabs, then reduced to one canonical form.
 */
#include "remote/client_address.hpp"

#include <boost/asio/ip/address.hpp>

namespace mirevolt {

namespace ip = boost::asio::ip;

namespace {

bool is_loopback(std::string_view address) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(address), ec);
  // A peer address that does not parse counts as not loopback.
  return !ec && a.is_loopback();
}

std::optional<std::string> normalised(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return a.to_string();
  ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Zeroing the low 64 bits keys the whole block. For example, "2001:db8:1:2:3:4:5:6" becomes
  // "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

} // namespace

std::string login_client_address(std::string_view peer_address,
                                 std::optional<std::string_view> connecting_ip, bool tunnel_only) {
  // On loopback a local process can take any 127/8 address anyway: the header opens nothing.
  if (tunnel_only && connecting_ip && is_loopback(peer_address))
    if (auto client = normalised(*connecting_ip)) return *client;
  return std::string(peer_address);
}

} // namespace mirevolt
