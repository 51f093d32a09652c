#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mirevolt {

// Whether the bytes are whole, valid UTF-8 (no surrogates, nothing above U+10FFFF), checked
// many bytes at a time by the processor's widest vector unit.
bool valid_utf8(std::string_view bytes);

// Decodes one UTF-8 sequence at s[i] into `cp`; returns its length, 0 when invalid.
size_t utf8_decode(std::string_view s, size_t i, char32_t& cp);
void utf8_encode(char32_t cp, std::string& out);

// Checks UTF-8 fed in pieces that may split a sequence anywhere; ASCII runs go fast.
class Utf8Validator {
public:
  // False once the bytes so far cannot be valid UTF-8.
  bool feed(std::string_view bytes);
  // True when everything fed is valid and no sequence is left open.
  bool finish() const { return ok_ && need_ == 0; }
  void reset() { *this = Utf8Validator(); }

private:
  bool ok_ = true;
  unsigned need_ = 0;       // continuation bytes still expected
  unsigned char lo_ = 0x80; // allowed range of the next continuation byte
  unsigned char hi_ = 0xBF;
};

// Unicode lower-casing one code point at a time (ASCII only when no UTF-8 locale exists);
// invalid bytes pass through unchanged.
std::string unicode_lower(std::string_view text);

// ASCII white space (space, \t, \n, \v, \f, \r) removed from both ends.
std::string_view trim_ascii(std::string_view text);

} // namespace mirevolt
