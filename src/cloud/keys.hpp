#pragma once
// P-256 key pairs: the stored text of a private key, its public JWK and RFC 7638 thumbprint.
#include "base/json.hpp"
#include "base/result.hpp"
#include "cloud/es256.hpp"

#include <string>
#include <string_view>

namespace mirevolt {

struct PublicJwk {
  std::string kty = "EC";
  std::string crv = "P-256";
  std::string x; // base64url, 43 characters
  std::string y;
};
json to_json(const PublicJwk& jwk);

struct KeyPair {
  PublicJwk public_jwk;
  SecretKey secret_key;
  std::string key_thumbprint;
};

std::string crypto_sha256(std::string_view bytes);
std::string crypto_base64url(std::string_view bytes);

Result<KeyPair> crypto_generate_key_pair();
// 44 characters of padded standard base64.
std::string crypto_encode_private_key(const SecretKey& key);
Result<SecretKey> crypto_decode_private_key(std::string_view stored);
Result<PublicJwk> crypto_public_jwk(const SecretKey& key);
std::string crypto_jwk_thumbprint(const PublicJwk& jwk);

} // namespace mirevolt
