/*
 * Unicode text helpers over UTF-8: lower-casing, trimming, prefixes and name extensions. The
 * private decoder trusts its input to be well formed, so unicode_lower first repairs the text with
 * utf8_lossy, then decodes, lower-cases and re-encodes each code point. Non-ASCII case mapping
 * uses a UTF-8 C locale created once for the process; when none exists, only ASCII letters change.
 */
#include "core/projects_text.hpp"

#include "base/paths.hpp"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace mirevolt {
namespace {

// Decodes one code point of valid UTF-8 at text[i]; advances i.
char32_t decode(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Length comes from the lead byte alone, with no check of continuation bytes; a sequence cut off
  // at the end uses the bytes that remain, and i is clamped to the text size.
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i = std::min(i + len, text.size());
  return cp;
}

// Standard UTF-8 encoding by range; for example U+00E9 becomes 0xC3 0xA9.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

locale_t utf8_locale() {
  // Built on first use as a function-local static, initialized once even across threads, and never
  // freed; it is null when neither locale is installed.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

} // namespace

std::string path_text(const std::filesystem::path& p) {
  return utf8_lossy(p.native());
}

std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string unicode_lower(std::string_view text) {
  // Repairing first keeps the trusting decoder on well-formed input.
  std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < valid.size();) {
    char32_t cp = decode(valid, i);
    // ASCII is mapped directly, so it is lowered even without a locale.
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (loc) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    encode(cp, out);
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_unicode_space(decode(text, next))) break;
    start = next;
  }
  size_t end = text.size();
  while (end > start) {
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
      --back;
    size_t next = back;
    if (!is_unicode_space(decode(text, next))) break;
    end = back;
  }
  return text.substr(start, end - start);
}

std::string_view trim_ascii(std::string_view text) {
  // ASCII white space only: space, and tab through carriage return; bytes of multi-byte characters
  // are never removed.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string_view utf8_prefix(std::string_view text, size_t max_chars) {
  size_t i = 0, n = 0;
  // Counts code points, not bytes: "héllo" with max_chars 2 gives "hé", three bytes.
  while (i < text.size() && n < max_chars) {
    decode(text, i);
    ++n;
  }
  return text.substr(0, std::min(i, text.size()));
}

} // namespace mirevolt
