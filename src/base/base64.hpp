#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);

struct Base64Decoded {
  std::optional<std::string> bytes;
  std::string error; // "Invalid symbol {}, offset {}.", "Invalid input length: {}",
                     // "Invalid last symbol {}, offset {}." or "Invalid padding"
};
// Strict: canonical padding required, no whitespace, no trailing bits.
Base64Decoded base64_decode(std::string_view text);

// URL-safe alphabet without padding (JWS, DPoP).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

} // namespace mirevolt
