/*
 * Decides whether a request reaches this host as intended: the Host header against DNS rebinding,
 * a WebSocket's Origin, and the headers of a login POST. host_gate_inputs takes a snapshot of the
 * server state, including the machine's IPv4 addresses in lan mode and the running tunnel's URL,
 * into HostGateInputs, which all three gates only read. host_allowed tries via_tunnel first.
 * login_from_elsewhere reuses origin_allowed for both the Origin and the Referer.
 */
#include "remote/request_gates.hpp"

#include "remote/tunnel.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

namespace mirevolt {
namespace {

// Compares byte by byte after ASCII lowercasing; the four-iterator form of std::equal also
// requires equal lengths.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
};

// Splits at the last colon, so "example:8080" gives host "example" and port "8080"; text without a
// colon has no port.
HostPort split_host_port(std::string_view authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {authority, std::nullopt};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// The whole text must parse as decimal, be 1 to 5 characters long and equal `port`; "0443" matches
// 443, while "" and "+443" fail.
bool port_is(std::string_view text, uint16_t port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() &&
         text.size() <= 5 && value == port;
}

// The authority of "scheme://authority/rest"; none without "://".
std::optional<std::string_view> authority_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Unlike the session store's check, this one lets a tab through.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
  return true;
}

} // namespace

std::vector<std::string> machine_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failing getifaddrs yields an empty list, so lan mode then admits no machine address.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

HostGateInputs host_gate_inputs(const RemoteServerState& state) {
  HostGateInputs in;
  in.host_name = state.host_name;
  in.port = state.port;
  in.lan = state.lan;
  // Addresses are read afresh on each call, and only in lan mode.
  if (state.lan) in.lan_addresses = machine_ipv4_addresses();
  if (state.app_state) in.tunnel_url = running_tunnel_url(*state.app_state);
  in.allowed_origins = state.allowed_origins;
  return in;
}

bool via_tunnel(std::string_view host_header, const HostGateInputs& in) {
  if (!in.tunnel_url) return false;
  auto tunnel = authority_of(*in.tunnel_url);
  if (!tunnel) return false;
  auto [host, port] = split_host_port(host_header);
  // Only the tunnel's host is compared, not its port; the Host may add no port or 443.
  return !host.empty() && iequals(host, split_host_port(*tunnel).host) &&
         (!port || port_is(*port, 443));
}

bool host_allowed(std::string_view host_header, const HostGateInputs& in) {
  if (via_tunnel(host_header, in)) return true;
  auto [host, port] = split_host_port(host_header);
  // A given port must be ours, but no port is accepted: with port 8080, "localhost" passes and
  // "localhost:8081" fails.
  if (host.empty() || (port && !port_is(*port, in.port))) return false;
  if (iequals(host, "localhost") || host == "127.0.0.1") return true;
  if (!in.host_name.empty() && iequals(host, in.host_name)) return true;
  if (in.lan)
    for (const auto& a : in.lan_addresses)
      if (host == a) return true;
  // An allowed origin contributes only its host; the Host's port was already held to ours above.
  for (const auto& origin : in.allowed_origins)
    if (auto authority = authority_of(origin); authority && !authority->empty())
      if (iequals(host, split_host_port(*authority).host)) return true;
  return false;
}

bool origin_allowed(std::optional<std::string_view> origin, const HostGateInputs& in) {
  // An absent or unprintable Origin passes except in lan mode.
  if (!origin || !visible_ascii(*origin)) return !in.lan;
  std::string_view o = *origin;
  std::string port = std::to_string(in.port);
  // Plain http loopback origins must carry exactly our port, while the https prefixes below accept
  // any port.
  if (o == "http://127.0.0.1:" + port || o == "http://localhost:" + port) return true;
  if (o.starts_with("https://127.0.0.1:") || o.starts_with("https://localhost:")) return true;
  for (const auto& allowed : in.allowed_origins)
    if (o == allowed) return true;
  if (in.tunnel_url && o == *in.tunnel_url) return true;
  if (in.lan) {
    for (const auto& a : in.lan_addresses)
      if (o == "http://" + a + ":" + port) return true;
    if (!in.host_name.empty() && o == "http://" + in.host_name + ":" + port) return true;
  }
  return false;
}

bool login_from_elsewhere(std::optional<std::string_view> origin,
                          std::optional<std::string_view> referer,
                          std::optional<std::string_view> fetch_site, const HostGateInputs& in) {
  // The browser's own word outranks headers a page can shape: another site's form is foreign
  // even when it arrives with our origin or none.
  if (fetch_site && (iequals(*fetch_site, "cross-site") || iequals(*fetch_site, "same-site")))
    return true;
  if (origin) {
    // An absent `Sec-Fetch-Site` compares unequal to "same-origin", so a "null" origin without it
    // counts as foreign.
    if (*origin == "null") return fetch_site != "same-origin";
    return !visible_ascii(*origin) || !origin_allowed(*origin, in);
  }
  // A request with neither Origin nor Referer counts as ours.
  if (!referer) return false;
  auto sep = referer->find("://");
  if (sep == std::string_view::npos || !visible_ascii(*referer)) return true;
  auto authority = authority_of(*referer);
  std::string_view from = referer->substr(0, sep + 3 + authority->size());
  return !origin_allowed(from, in);
}

} // namespace mirevolt
