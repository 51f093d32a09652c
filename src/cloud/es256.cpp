/*
 * Produces P-256 ECDSA signatures whose nonce comes from an HMAC-SHA-256 generator seeded with the
 * private scalar and the reduced digest, so no random source is needed. es256_sign hashes the
 * message and hands the digest to es256_sign_digest, which checks the scalar, seeds the generator
 * and draws candidates until one gives a non-zero r and s. Buffers that held secret bytes are
 * wiped after use.
 */
#include "cloud/es256.hpp"

#include "cloud/p256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

namespace mirevolt {

SecretKey::~SecretKey() {
  OPENSSL_cleanse(d.data(), d.size());
}

namespace {

using Bytes32 = std::array<uint8_t, 32>;

// Concatenates the parts into one buffer before a single HMAC, then wipes that buffer, since it
// holds key material.
Bytes32 hmac(const Bytes32& key, std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
  std::string msg;
  for (auto [p, n] : parts)
    msg.append(reinterpret_cast<const char*>(p), n);
  Bytes32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out.data(), &len);
  OPENSSL_cleanse(msg.data(), msg.size());
  return out;
}

// The HMAC-DRBG of RFC 6979 section 3.2 for qlen = hlen = 256.
class NonceGenerator {
public:
  // The seeding starts with V all 0x01 and K all 0x00, then runs two rounds of K = HMAC(K, V ||
  // sep || x || h) followed by V = HMAC(K, V), with separator byte 0x00 in the first round and
  // 0x01 in the second.
  NonceGenerator(const Bytes32& x, const Bytes32& h) {
    v_.fill(0x01);
    k_.fill(0x00);
    const uint8_t zero = 0x00, one = 0x01;
    k_ = hmac(k_, {{v_.data(), 32}, {&zero, 1}, {x.data(), 32}, {h.data(), 32}});
    v_ = hmac(k_, {{v_.data(), 32}});
    k_ = hmac(k_, {{v_.data(), 32}, {&one, 1}, {x.data(), 32}, {h.data(), 32}});
    v_ = hmac(k_, {{v_.data(), 32}});
  }
  ~NonceGenerator() {
    OPENSSL_cleanse(k_.data(), k_.size());
    OPENSSL_cleanse(v_.data(), v_.size());
  }
  // The first call returns HMAC(K, V) at once; each later call first re-keys with K = HMAC(K, V ||
  // 0x00) and V = HMAC(K, V), so a rejected candidate never repeats. One 32-byte block is a whole
  // candidate because the curve order is also 256 bits.
  Bytes32 next() {
    if (started_) {
      const uint8_t zero = 0x00;
      k_ = hmac(k_, {{v_.data(), 32}, {&zero, 1}});
      v_ = hmac(k_, {{v_.data(), 32}});
    }
    started_ = true;
    v_ = hmac(k_, {{v_.data(), 32}});
    return v_;
  }

private:
  Bytes32 k_{}, v_{};
  bool started_ = false;
};

} // namespace

Result<std::string> es256_sign_digest(const SecretKey& key, std::string_view digest) {
  if (digest.size() != 32) return failure("digest must be 32 bytes");
  const P256& curve = p256();
  BnCtx ctx;
  Bn d = bn_from_bytes(key.d.data(), 32), h = bn_from_bytes(digest.data(), 32);
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (!ctx || !d || !h) return failure("out of memory");
  // A scalar must lie in 1..n-1; zero, or n and above, is refused before any nonce is derived.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), curve.order) >= 0)
    return failure("private scalar out of range");

  // h is reduced modulo n before it enters the nonce derivation.
  Bn h_mod(BN_new());
  if (!h_mod || !BN_nnmod(h_mod.get(), h.get(), curve.order, ctx.get()))
    return failure("digest reduction failed");
  Bytes32 x_oct{}, h_oct{};
  BN_bn2binpad(d.get(), x_oct.data(), 32);
  BN_bn2binpad(h_mod.get(), h_oct.data(), 32);
  NonceGenerator nonces(x_oct, h_oct);
  OPENSSL_cleanse(x_oct.data(), x_oct.size());

  Bn k(BN_new()), r(BN_new()), s(BN_new()), kinv(BN_new()), tmp(BN_new()), px(BN_new());
  EcPoint R(EC_POINT_new(curve.group));
  if (!k || !r || !s || !kinv || !tmp || !px || !R) return failure("out of memory");
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  BN_set_flags(kinv.get(), BN_FLG_CONSTTIME);
  // Candidates outside 1..n-1, or that give an r or s of zero, are skipped, and 64 tries bound the
  // loop.
  for (int attempt = 0; attempt < 64; ++attempt) {
    Bytes32 t = nonces.next();
    bool loaded = BN_bin2bn(t.data(), 32, k.get()) != nullptr;
    OPENSSL_cleanse(t.data(), t.size());
    if (!loaded) return failure("nonce load failed");
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), curve.order) >= 0) continue;
    if (!EC_POINT_mul(curve.group, R.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(curve.group, R.get(), px.get(), nullptr, ctx.get()) ||
        !BN_nnmod(r.get(), px.get(), curve.order, ctx.get()))
      return failure("point multiplication failed");
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (h + r d) mod n
    if (!BN_mod_inverse(kinv.get(), k.get(), curve.order, ctx.get()) ||
        !BN_mod_mul(tmp.get(), r.get(), d.get(), curve.order, ctx.get()) ||
        !BN_mod_add(tmp.get(), tmp.get(), h_mod.get(), curve.order, ctx.get()) ||
        !BN_mod_mul(s.get(), kinv.get(), tmp.get(), curve.order, ctx.get()))
      return failure("scalar arithmetic failed");
    if (BN_is_zero(s.get())) continue;
    // Both values are padded to 32 bytes, so a small r still fills its half of the 64-byte result.
    std::string sig(64, '\0');
    BN_bn2binpad(r.get(), reinterpret_cast<unsigned char*>(sig.data()), 32);
    BN_bn2binpad(s.get(), reinterpret_cast<unsigned char*>(sig.data()) + 32, 32);
    return sig;
  }
  return failure("no usable nonce");
}

Result<std::string> es256_sign(const SecretKey& key, std::string_view message) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  return es256_sign_digest(key, std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

} // namespace mirevolt
