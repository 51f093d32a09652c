/*
 * Turns the build's release settings into a CloudflaredRelease, keeps one process-wide copy that
 * callers may replace, builds the download address from it, and checks a machine name and a
 * digest's form before any download is tried.
 */
#include "remote/tunnel_release.hpp"

#ifndef MIREVOLT_CLOUDFLARED_VERSION
#error "the tunnel program's release settings come from the build"
#endif

#include <sys/utsname.h>

namespace mirevolt {

CloudflaredRelease pinned_cloudflared_release() {
  return {.version = MIREVOLT_CLOUDFLARED_VERSION,
          .asset = MIREVOLT_CLOUDFLARED_ASSET,
          .base_url = MIREVOLT_CLOUDFLARED_BASE_URL,
          .sha256 = MIREVOLT_CLOUDFLARED_SHA256,
          .machine = MIREVOLT_CLOUDFLARED_MACHINE};
}

CloudflaredRelease& cloudflared_release_setting() {
  // Built from the pinned settings on the first call; every caller gets a reference to this one
  // static, so a change made through it is seen by all later callers.
  static CloudflaredRelease release = pinned_cloudflared_release();
  return release;
}

std::string cloudflared_download_url(const CloudflaredRelease& release) {
  return release.base_url + "/cloudflare/cloudflared/releases/download/" + release.version + "/" +
         release.asset;
}

Status check_tunnel_machine(const CloudflaredRelease& release, std::string_view machine) {
  // An empty release machine accepts any machine. An empty `machine`, as this_machine returns when
  // uname fails, fails against a set one and is reported as "unknown".
  if (release.machine.empty() || machine == release.machine) return {};
  std::string m = machine.empty() ? std::string("unknown") : std::string(machine);
  return failure("The cloudflared download is built for " + release.machine +
                 " and this machine is " + m + ": install cloudflared for " + m +
                 " from its publisher and put it on the search path");
}

std::string this_machine() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return u.machine;
}

bool is_sha256_hex(std::string_view digest) {
  // Only lowercase is accepted: 64 digits with any of "A" to "F" are refused, as is a 63- or
  // 65-character string.
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace mirevolt
