#pragma once
// A private key read from the credential store for one signature: read anew every time it is
// needed, never cached decoded, its stored text wiped once decoded.
#include "base/result.hpp"
#include "cloud/keys.hpp"

#include <string_view>

namespace mirevolt {

struct SigningKey {
  SecretKey key;
  PublicJwk jwk;
};

// Fails with `missing` when the entry is absent or empty, else with the decoder's texts.
Result<SigningKey> load_signing_key(std::string_view entry, std::string_view missing);

} // namespace mirevolt
