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

// Long texts go through the vector check: every kind of sequence, valid or broken, at every
// place of a 32-byte block and across block borders, must give the decoder's answer.
TEST(Utf8Validator, LongTextsAgreeWithTheDecoder) {
  const std::string seqs[] = {
      "\xC3\xA9",         "\xE2\x82\xAC",     "\xF0\x9F\x98\x80", "\xEF\xBF\xBF",
      "\xF4\x8F\xBF\xBF", "\xE0\xA0\x80",     "\xFF",             "\xC3",
      "\xE2\x82",         "\xED\xA0\x80",     "\xC0\xAF",         "\xF4\x90\x80\x80",
      "\x80",             "\xC3\xA9\x80",     "\xE0\x9F\xBF",     "\xF0\x8F\xBF\xBF",
      "\xF8\x88\x80\x80", "\xF0\x9F\x98",     "\xC1\xBF",         "\xED\x9F\xBF"};
  for (size_t lead : {256u, 300u, 511u}) {
    for (size_t at = lead - 40; at < lead + 40; ++at) {
      for (const auto& bad : seqs) {
        // Valid multibyte text around the sequence, so no block is ASCII only.
        std::string s;
        while (s.size() < at)
          s += (s.size() / 3) % 5 == 0 ? "\xE6\x97\xA5" : "a";
        s.resize(at);
        while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0x80) != 0)
          s.pop_back(); // no cut character before the sequence
        s += bad;
        for (const std::string& after : {std::string(), std::string(40, 'z') + "\xC3\xA9"}) {
          std::string t = s + after;
          bool expected = decodes_whole(t);
          for (size_t piece : {t.size() + 1, size_t{300}, size_t{1}})
            ASSERT_EQ(validates_in_pieces(t, piece), expected)
                << "at " << at << ", bytes " << bad.size() << ", piece " << piece;
        }
      }
    }
  }
}
