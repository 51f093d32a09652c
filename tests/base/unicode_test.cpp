#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mirevolt;

namespace {

bool decodes_whole(std::string_view s) {
  char32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool validates_in_pieces(std::string_view s, size_t piece) {
  Utf8Validator v;
  for (size_t i = 0; i < s.size(); i += piece)
    v.feed(s.substr(i, piece));
  return v.finish();
}

} // namespace

// The validator's ASCII runs skip whole blocks; a sequence anywhere after a run of any length,
// fed whole or split at any piece size, must give the same answer as decoding it.
TEST(Utf8Validator, AgreesWithTheDecoderAfterAsciiRunsOfEveryLength) {
  const std::string tails[] = {
      "",         "\xC3\xA9",     "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xC3",
      "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF",     "\xF4\x90\x80\x80", "\x80", "\xC3\xA9\x80"};
  for (size_t run = 0; run <= 140; ++run) {
    for (const auto& tail : tails) {
      for (const std::string& after : {std::string(), std::string(70, 'z')}) {
        std::string s = std::string(run, 'a') + tail + after;
        bool expected = decodes_whole(s);
        for (size_t piece : {s.size() + 1, size_t{1}, size_t{7}, size_t{64}})
          ASSERT_EQ(validates_in_pieces(s, piece), expected)
              << "run " << run << ", tail bytes " << tail.size() << ", piece " << piece;
      }
    }
  }
}
