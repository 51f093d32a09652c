#pragma once
// The check for a text that came from a hostile peer and is about to be logged, stored or shown.
#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirevolt::testing {

// Printable as the window and a terminal see it: valid UTF-8 without C0, DEL, C1 or the line
// and paragraph separators, within `max` bytes.
inline void expect_printable(const std::string& text, size_t max, const std::string& what) {
  EXPECT_LE(text.size(), max) << what;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = utf8_decode(text, i, cp);
    if (len == 0) {
      ADD_FAILURE() << what << ": invalid UTF-8 at " << i;
      return;
    }
    bool control =
        cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029;
    if (control) {
      ADD_FAILURE() << what << ": control character U+" << std::hex << uint32_t(cp) << " at "
                    << std::dec << i;
      return;
    }
    i += len;
  }
}

// Every control character a text can hold: C0, DEL, C1, the line and paragraph separators.
inline std::string every_control_character() {
  std::string out;
  for (char32_t cp = 0; cp < 0x20; ++cp)
    utf8_encode(cp, out);
  utf8_encode(0x7f, out);
  for (char32_t cp = 0x80; cp < 0xa0; ++cp)
    utf8_encode(cp, out);
  utf8_encode(0x2028, out);
  utf8_encode(0x2029, out);
  return out;
}

} // namespace mirevolt::testing
