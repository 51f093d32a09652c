/*
 * Hands out a device access token. It reuses the token cached in application state while that
 * token has time left, and otherwise asks the service for a new one with a proof signed by the
 * stored instance key. A fresh token replaces the cache, so later calls reuse it.
 */
#include "cloud/device_token.hpp"

#include "base/http_status.hpp"
#include "cloud/clock.hpp"
#include "cloud/cloud_url.hpp"
#include "cloud/credentials.hpp"
#include "cloud/dpop.hpp"
#include "cloud/http.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/secret_store.hpp"
#include "cloud/signing_key.hpp"
#include "cloud/strict_record.hpp"

namespace mirevolt {

namespace {
constexpr const char* kNoKey = "Instance private key not found in keyring";
} // namespace

Result<std::string> cloud_device_access_token(AppState& state, const TaskControl* task) {
  // Without a stored key there is no token, even if one is still cached.
  if (!cloud_load_instance_key()) return failure(kNoKey);

  // kTokenMarginMs / 1000 is 30, so a cached token is reused only if it expires later than a
  // 30-second lifetime started now would.
  if (auto cached = state.device_token.copy();
      cached && cached->expires_at_ms > expiry_after(cloud_now_ms(), kTokenMarginMs / 1000))
    return cached->token;

  auto key = load_signing_key(kInstanceKeyEntry, kNoKey);
  if (!key) return failure(key.error());

  CloudSettings settings = cloud_settings();
  auto url = build_cloud_url(settings.api_base_url, "/api/device/token");
  if (!url) return failure(url.error());
  auto proof = crypto_dpop_proof(key->key, key->jwk, "POST", *url, std::nullopt);
  if (!proof) return failure(proof.error());

  HttpRequest request{.method = "POST", .url = *url};
  auto response = http_send(cloud_request_with_dpop(std::move(request), *proof), settings, task);
  if (!response) return failure("Access token refresh failed: " + response.error());
  if (response->status < 200 || response->status > 299)
    return failure("Access token refresh failed (" + http_status_text(response->status) +
                   "): " + printable_text(response->body));
  auto parsed = read_access_token_response(response->body);
  if (!parsed) return failure("Invalid device token response: " + parsed.error());

  // A response without expiresIn gets the default lifetime of 300 seconds.
  int64_t expires_at =
      expiry_after(cloud_now_ms(), parsed->expiresIn.value_or(kDefaultTokenLifetimeS));
  state.device_token.set(CachedToken{parsed->accessToken, expires_at});
  return parsed->accessToken;
}

} // namespace mirevolt
