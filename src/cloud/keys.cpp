/*
 * Generates, stores as text and reloads P-256 private scalars, and derives their public JWK and
 * RFC 7638 thumbprint. Both generation and decoding reject scalars outside 1 .. n-1 through
 * in_range, so a key from either is a valid scalar. The JWK's coordinates then feed the
 * thumbprint, which hashes a fixed canonical JSON text.
 */
#include "cloud/keys.hpp"

#include "base/base64.hpp"
#include "cloud/p256.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace mirevolt {

json to_json(const PublicJwk& jwk) {
  return json{{"kty", jwk.kty}, {"crv", jwk.crv}, {"x", jwk.x}, {"y", jwk.y}};
}

std::string crypto_sha256(std::string_view bytes) {
  // The digest is 32 raw bytes, not hex; the thumbprint base64url-encodes it.
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string crypto_base64url(std::string_view bytes) {
  return base64url_encode(bytes);
}

namespace {

bool in_range(const Scalar& d) {
  // The bytes are read big-endian, and a failed conversion counts as out of range. Zero and
  // anything at or above the group order n are refused.
  Bn v = bn_from_bytes(d.data(), d.size());
  return v && !BN_is_zero(v.get()) && BN_cmp(v.get(), p256().order) < 0;
}

} // namespace

Result<KeyPair> crypto_generate_key_pair() {
  SecretKey key;
  do {
    // Rejection sampling keeps the scalar uniform in 1 .. n-1.
    if (RAND_priv_bytes(key.d.data(), static_cast<int>(key.d.size())) != 1)
      return failure("random source unavailable");
  } while (!in_range(key.d));
  auto jwk = crypto_public_jwk(key);
  if (!jwk) return failure(jwk.error());
  std::string thumb = crypto_jwk_thumbprint(*jwk);
  return KeyPair{std::move(*jwk), key, std::move(thumb)};
}

std::string crypto_encode_private_key(const SecretKey& key) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(key.d.data()), 32));
}

Result<SecretKey> crypto_decode_private_key(std::string_view stored) {
  auto decoded = base64_decode(stored);
  if (!decoded) return failure("Base64 decode error: " + decoded.error());
  std::string& bytes = *decoded;
  // Wipes the decoded bytes on every return, including the wrong-length failure.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{bytes};
  if (bytes.size() != 32)
    return failure("Invalid P-256 private key: expected 32 bytes, got " +
                   std::to_string(bytes.size()));
  SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.d.begin());
  if (!in_range(key.d)) return failure("Invalid P-256 private key: scalar not in 1 .. n-1");
  return key;
}

Result<PublicJwk> crypto_public_jwk(const SecretKey& key) {
  const P256& curve = p256();
  BnCtx ctx;
  Bn d = bn_from_bytes(key.d.data(), key.d.size());
  Bn x(BN_new()), y(BN_new());
  EcPoint q(EC_POINT_new(curve.group));
  if (!ctx || !d || !x || !y || !q) return failure("Failed to extract x coordinate");
  // The constant-time flag keeps the multiplication's timing independent of the secret scalar.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // Computes Q = d·G and refuses the point at infinity, which no scalar in 1 .. n-1 yields.
  if (!EC_POINT_mul(curve.group, q.get(), d.get(), nullptr, nullptr, ctx.get()) ||
      EC_POINT_is_at_infinity(curve.group, q.get()) ||
      !EC_POINT_get_affine_coordinates(curve.group, q.get(), x.get(), nullptr, ctx.get()))
    return failure("Failed to extract x coordinate");
  // A second read, now with y, so that each coordinate gets its own error text.
  if (!EC_POINT_get_affine_coordinates(curve.group, q.get(), x.get(), y.get(), ctx.get()))
    return failure("Failed to extract y coordinate");
  unsigned char xb[32], yb[32];
  // Left-padding to 32 bytes keeps coordinates with leading zero bytes at the full width, so each
  // encodes to 43 base64url characters.
  BN_bn2binpad(x.get(), xb, 32);
  BN_bn2binpad(y.get(), yb, 32);
  PublicJwk jwk;
  jwk.x = base64url_encode(std::string_view(reinterpret_cast<char*>(xb), 32));
  jwk.y = base64url_encode(std::string_view(reinterpret_cast<char*>(yb), 32));
  return jwk;
}

std::string crypto_jwk_thumbprint(const PublicJwk& jwk) {
  // RFC 7638: the required members in lexicographic order, as a plain text; none of the values
  // holds a character that JSON would escape.
  std::string canonical = R"({"crv":")" + jwk.crv + R"(","kty":")" + jwk.kty + R"(","x":")" +
                          jwk.x + R"(","y":")" + jwk.y + R"("})";
  // The 32-byte digest of that text, base64url-encoded to 43 characters.
  return base64url_encode(crypto_sha256(canonical));
}

} // namespace mirevolt
