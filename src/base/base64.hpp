#pragma once
#include "base/result.hpp"
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);

// Strict: canonical padding required, no whitespace, no trailing bits. Errors: "Invalid symbol
// {}, offset {}.", "Invalid input length: {}", "Invalid last symbol {}, offset {}." or
// "Invalid padding".
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding (JWS, DPoP).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

} // namespace mirevolt
