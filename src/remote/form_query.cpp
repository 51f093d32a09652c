/*
 * Splits form-encoded text on '&' into key/value pairs and decodes each half byte by byte, turning
 * '+' into a blank and "%XY" into one byte. decode_form_query then folds the pairs into a map
 * after a lossy UTF-8 repair, so percent-decoding always happens before the UTF-8 check.
 */
#include "remote/form_query.hpp"

#include "base/paths.hpp"

namespace mirevolt {
namespace {

// The value of one hex digit in either case, or -1 so the caller can reject the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // Example: "%2F" gives 2*16+15 = 47. A '%' without two hex digits after it falls to the else
      // branch and is copied as it is.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

} // namespace

std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // With no '&' left, the whole remainder was this pair, so text empties and the loop ends. In
    // "a&&b" the empty middle pair is skipped below.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)), eq == std::string_view::npos
                                                          ? std::string()
                                                          : form_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::map<std::string, std::string> decode_form_query(std::string_view query) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : decode_form_pairs(query))
    out[utf8_lossy(key)] = utf8_lossy(value);
  return out;
}

} // namespace mirevolt
