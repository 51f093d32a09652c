#pragma once
// Proofs of possession in the manner of DPoP: a compact JWS signed with ES256.
#include "base/result.hpp"
#include "cloud/keys.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr std::string_view kDpopType = "mirevolt-pop+jwt";

// Version-4 UUID, lower-case hyphenated, bytes straight from the kernel.
std::string new_uuid_v4();

// method and url go into htm and htu exactly as given; with a token, ath binds it.
Result<std::string> crypto_dpop_proof(const SecretKey& key, const PublicJwk& jwk,
                                      std::string_view method, std::string_view url,
                                      const std::optional<std::string>& access_token);

} // namespace mirevolt
