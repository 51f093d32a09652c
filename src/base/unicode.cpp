#include "base/unicode.hpp"

#include <cstdint>
#include <cstring>
#include <cwctype>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <locale.h>
#include <simdjson.h>

namespace mirevolt {

namespace {

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Where the vector check may take over at p (no sequence open): the length of the longest
// prefix of p[0, n) it can decide, ending where a character starts; 0 when too short to pay.
size_t vector_span(const unsigned char* p, size_t n) {
  if (n < 64) return 0;
  size_t q = n;
  // At most three continuation bytes end a valid text; back up to the start of its last
  // character, so the prefix holds whole characters only.
  for (size_t k = 0; k < 4 && (p[q - 1] & 0xC0) == 0x80; ++k)
    --q;
  if (q > 0 && p[q - 1] >= 0xC0) --q;
  return q;
}

} // namespace

bool valid_utf8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

// Decodes one UTF-8 sequence at s[i]; 0 length when invalid.
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0)
    len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    len = 4, cp = c & 0x07;
  else
    return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool Utf8Validator::feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  bool vector_tried = false; // once per call: after a failure the bytes go one by one
  while (ok_ && p < end) {
    if (need_ == 0) {
      // Long texts go through the vector check; on a failure the byte-wise loop below finds
      // where.
      if (!vector_tried) {
        vector_tried = true;
        if (size_t span = vector_span(p, static_cast<size_t>(end - p));
            span > 0 && valid_utf8(std::string_view(reinterpret_cast<const char*>(p), span))) {
          p += span;
          if (p == end) break;
        }
      }
#ifdef __SSE2__
      auto load = [](const unsigned char* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      };
      while (end - p >= 64 &&
             _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(load(p), load(p + 16)),
                                            _mm_or_si128(load(p + 32), load(p + 48)))) == 0)
        p += 64;
      while (end - p >= 16 && _mm_movemask_epi8(load(p)) == 0)
        p += 16;
#endif
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) break;
        p += 8;
      }
      if (p == end) break;
      unsigned char c = *p++;
      if (c < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF)
        need_ = 1;
      else if (c >= 0xE0 && c <= 0xEF) {
        need_ = 2;
        if (c == 0xE0) lo_ = 0xA0;
        if (c == 0xED) hi_ = 0x9F; // no surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        need_ = 3;
        if (c == 0xF0) lo_ = 0x90;
        if (c == 0xF4) hi_ = 0x8F; // nothing above U+10FFFF
      } else
        ok_ = false;
      continue;
    }
    unsigned char c = *p++;
    if (c < lo_ || c > hi_) {
      ok_ = false;
      break;
    }
    lo_ = 0x80;
    hi_ = 0xBF;
    --need_;
  }
  return ok_;
}

void utf8_encode(char32_t cp, std::string& out) {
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

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8_decode(s, i, cp);
    if (!n) {
      out += s[i++];
      continue;
    }
    if (cp == 0x130) { // capital I with dot: "i" and a combining dot above
      out += "i\xCC\x87";
    } else {
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      utf8_encode(lower, out);
    }
    i += n;
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return text;
}

} // namespace mirevolt
