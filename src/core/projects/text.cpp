/*
 * Text helpers over UTF-8 byte views. Extensions, trimming and prefixes return views into the
 * input without copying, and path_text turns a native path into text. Decoding goes through
 * utf8_decode, with any byte it rejects read as one U+FFFD, so every loop advances by at least one
 * byte.
 */
#include "core/projects/text.hpp"

#include "base/paths.hpp"
#include "base/unicode.hpp"

#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace mirevolt {
namespace {

// Decodes one code point at text[i] (U+FFFD for an invalid byte); advances i.
char32_t decode(std::string_view text, size_t& i) {
  char32_t cp = 0;
  size_t n = utf8_decode(text, i, cp);
  // A zero length would stall the callers' loops; taking one byte keeps them moving and makes an
  // invalid byte count as non-space.
  if (!n) {
    cp = 0xFFFD;
    n = 1;
  }
  i += n;
  return cp;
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
  // A dot at index 0 (".bashrc") gives none; a trailing dot ("a.") gives an empty extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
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
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point, never
    // before start; for a trailing U+3000 (three bytes) end moves back by three.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
      --back;
    size_t next = back;
    if (!is_unicode_space(decode(text, next))) break;
    end = back;
  }
  return text.substr(start, end - start);
}

std::string_view utf8_prefix(std::string_view text, size_t max_chars) {
  size_t i = 0, n = 0;
  while (i < text.size() && n < max_chars) {
    decode(text, i);
    ++n;
  }
  return text.substr(0, std::min(i, text.size()));
}

} // namespace mirevolt
