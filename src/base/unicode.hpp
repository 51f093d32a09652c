#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mirevolt {

// Decodes one UTF-8 sequence at s[i] into `cp`; returns its length, 0 when invalid.
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp);
void utf8_encode(char32_t cp, std::string& out);

// Unicode lower-casing one code point at a time (ASCII only when no UTF-8 locale exists);
// invalid bytes pass through unchanged.
std::string unicode_lower(std::string_view text);

// ASCII white space (space, \t, \n, \v, \f, \r) removed from both ends.
std::string_view trim_ascii(std::string_view text);

} // namespace mirevolt
