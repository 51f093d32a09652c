/*
 * Checks the base64 helpers both ways: every length from 0 to 299 round-trips through the standard
 * and the URL forms, and the strict decoder refuses malformed text with exact messages and accepts
 * the empty string.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // Each pass tests the string before adding a byte, so lengths 0 to 299 all appear, covering
  // every remainder mod 3 and so every padding shape.
  for (int i = 0; i < 300; ++i) {
    auto enc = base64_encode(bytes);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(*dec, bytes);
    auto url = base64url_decode(base64url_encode(bytes));
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, bytes);
    bytes += static_cast<char>(i * 37);
  }
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64, StrictDecoderErrors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"aGVsbG8", "Invalid padding"},
      {"aGVsbG8==", "Invalid padding"},
      {"aGV$bG8=", "Invalid symbol 36, offset 3."},
      {"aGVsb", "Invalid input length: 5"},
      {"aGVsbG9=", "Invalid last symbol 57, offset 6."},
      {"aG=sbG8=", "Invalid symbol 61, offset 2."},
      {"aGVs bG8=", "Invalid symbol 32, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.input);
    EXPECT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  EXPECT_EQ(*base64_decode(""), "");
}
