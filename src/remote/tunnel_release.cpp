#include "remote/tunnel_release.hpp"

#ifndef MIREVOLT_CLOUDFLARED_VERSION
#error "the tunnel program's release settings come from the build"
#endif

namespace mirevolt {

CloudflaredRelease pinned_cloudflared_release() {
  return {.version = MIREVOLT_CLOUDFLARED_VERSION,
          .asset = MIREVOLT_CLOUDFLARED_ASSET,
          .base_url = MIREVOLT_CLOUDFLARED_BASE_URL,
          .sha256 = MIREVOLT_CLOUDFLARED_SHA256};
}

CloudflaredRelease& cloudflared_release_setting() {
  static CloudflaredRelease release = pinned_cloudflared_release();
  return release;
}

std::string cloudflared_download_url(const CloudflaredRelease& release) {
  return release.base_url + "/cloudflare/cloudflared/releases/download/" + release.version + "/" +
         release.asset;
}

bool is_sha256_hex(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace mirevolt
