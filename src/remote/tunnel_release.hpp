#pragma once
// The pinned release of the tunnel program and the quick-tunnel service's names, compiled in.
#include "base/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";
// Appears in the program's own failure lines; never a tunnel address.
inline constexpr std::string_view kQuickTunnelApiHost = "api.trycloudflare.com";

struct CloudflaredRelease {
  std::string version;
  std::string asset;
  std::string base_url; // the publisher's release-download host, no trailing slash
  std::string sha256;   // 64 lowercase hex digits
  std::string machine;  // the machine the asset runs on, as `uname -m` names it; empty: any
};

// The build's settings: by default release 2025.2.1 for x86_64 with its publisher's digest;
// packagers move all of them together with CMake cache variables.
CloudflaredRelease pinned_cloudflared_release();

// What download_cloudflared fetches: the pinned release. Only the browser test host replaces it.
CloudflaredRelease& cloudflared_release_setting();

std::string cloudflared_download_url(const CloudflaredRelease& release);

// Fails for a machine the release's asset does not run on.
Status check_tunnel_machine(const CloudflaredRelease& release, std::string_view machine);

// This machine as `uname -m` names it.
std::string this_machine();

// A digest we may check against: 64 lowercase hexadecimal digits.
bool is_sha256_hex(std::string_view digest);

// curl's own limits, and the process runner's limit behind them.
struct DownloadLimits {
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds max_time{900};
  unsigned speed_limit = 1024; // bytes per second, below which for `speed_time` curl gives up
  std::chrono::seconds speed_time{60};
  std::chrono::seconds runner_margin{60};
};

} // namespace mirevolt
