#pragma once
// ES256 with deterministic nonces (RFC 6979, HMAC-SHA-256): the same key and message always
// give the same 64-byte r || s. OpenSSL 3.0 has no deterministic ECDSA of its own.
#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirevolt {

using Scalar = std::array<uint8_t, 32>;

// A P-256 private scalar, wiped when it goes.
struct SecretKey {
  Scalar d{};
  SecretKey() = default;
  explicit SecretKey(const Scalar& bytes) : d(bytes) {}
  SecretKey(const SecretKey& o) : d(o.d) {}
  SecretKey& operator=(const SecretKey& o) {
    d = o.d;
    return *this;
  }
  ~SecretKey();
};

// Signs SHA-256(message); r and s are each 32 bytes big-endian, s is not normalised.
Result<std::string> es256_sign(const SecretKey& key, std::string_view message);
// Signs a digest that is already computed (32 bytes).
Result<std::string> es256_sign_digest(const SecretKey& key, std::string_view digest);

} // namespace mirevolt
