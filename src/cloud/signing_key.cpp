#include "cloud/signing_key.hpp"

#include "cloud/secret_store.hpp"

#include <openssl/crypto.h>

namespace mirevolt {
namespace {

struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

} // namespace

Result<SigningKey> load_signing_key(std::string_view entry, std::string_view missing) {
  auto stored = secret_store_get(entry);
  if (!stored || stored->empty()) return failure(std::string(missing));
  WipedText text{std::move(*stored)};
  auto key = crypto_decode_private_key(text.text);
  if (!key) return failure(key.error());
  auto jwk = crypto_public_jwk(*key);
  if (!jwk) return failure(jwk.error());
  return SigningKey{*key, std::move(*jwk)};
}

} // namespace mirevolt
