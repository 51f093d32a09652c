/*
 * Cleans outside text one decoded character at a time into a bounded copy. It tracks the last
 * length at which the copy still leaves room for the ellipsis, so a cut falls on a character
 * boundary.
 */
#include "base/printable_text.hpp"

#include "base/unicode.hpp"

#include <algorithm>

namespace mirevolt {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";    // U+2026

bool is_control(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
}

} // namespace

std::string printable_text(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + kReplacement.size());
  size_t room = max >= kEllipsis.size() ? max - kEllipsis.size() : 0;
  size_t cut_at = 0; // the longest clean prefix that leaves room for the ellipsis
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = utf8_decode(text, i, cp);
    if (len == 0) {
      out.append(kReplacement);
      len = 1;
    } else if (cp == '\n' || cp == '\r' || cp == '\t') {
      out.push_back(' ');
    } else if (is_control(cp)) {
      out.append(kReplacement);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
    // With max 10, room is 7. When out grows past 10 bytes it is cut back to the last length of 7
    // or less, and the 3-byte ellipsis is appended, giving at most 10 bytes.
    if (out.size() <= room) cut_at = out.size();
    if (out.size() > max) {
      out.resize(cut_at);
      if (max >= kEllipsis.size()) out.append(kEllipsis);
      return out;
    }
  }
  return out;
}

} // namespace mirevolt
