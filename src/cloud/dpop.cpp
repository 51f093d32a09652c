/*
 * Builds signed proof tokens: a header carrying the public key and claims naming the request, each
 * base64url-encoded, joined by dots and followed by an ES256 signature over both.
 */
#include "cloud/dpop.hpp"

#include "cloud/clock.hpp"

#include <sys/random.h>

#include <cstdio>

namespace mirevolt {

std::string new_uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom can return fewer bytes than asked, so the loop keeps reading until all 16 are
  // filled.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the variant bits of a UUID.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

Result<std::string> crypto_dpop_proof(const SecretKey& key, const PublicJwk& jwk,
                                      std::string_view method, std::string_view url,
                                      const std::optional<std::string>& access_token) {
  // `json` keeps its members sorted, which is the order both objects are written in.
  json header{{"alg", "ES256"}, {"jwk", to_json(jwk)}, {"typ", kDpopType}};
  json claims{
      {"htm", method}, {"htu", url}, {"iat", cloud_now_ms() / 1000}, {"jti", new_uuid_v4()}};
  if (access_token) claims["ath"] = crypto_base64url(crypto_sha256(*access_token));
  std::string signing_input =
      crypto_base64url(dump_json(header)) + "." + crypto_base64url(dump_json(claims));
  auto signature = es256_sign(key, signing_input);
  if (!signature) return failure("Signing failed: " + signature.error());
  return signing_input + "." + crypto_base64url(*signature);
}

} // namespace mirevolt
