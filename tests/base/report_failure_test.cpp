// A failure reported on standard error is one line of printable text of at most 4 KiB a part,
// whatever it quotes.
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mirevolt;

// Each row is the exact standard-error text: "mirevolt: ", the subject, ": ", then the error with
// CR and LF each turned into a space, control bytes, line separators, NUL and invalid bytes each
// replaced by U+FFFD (fffd), and one final newline. A 10000-byte error keeps 4093 bytes plus a
// 3-byte ellipsis: 4096 bytes.
TEST(ReportFailure, PrintsOneLineOfPrintableText) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Row {
    std::string what;
    std::string error;
    std::string line;
  } rows[] = {
      {"plain", "it failed", "mirevolt: plain: it failed\n"},
      {"forged", "no\n[0.000] Relay connected\r\n",
       "mirevolt: forged: no [0.000] Relay connected  \n"},
      {"escapes",
       "\x1b[2J\x07\x7f\xc2\x9b"
       "31m",
       "mirevolt: escapes: " + fffd + "[2J" + fffd + fffd + fffd + "31m\n"},
      {"separators and bad bytes",
       "a\xe2\x80\xa8"
       "b\xc2\x85"
       "c\xff",
       "mirevolt: separators and bad bytes: a" + fffd + "b" + fffd + "c" + fffd + "\n"},
      {"nul", std::string("x\0y", 3), "mirevolt: nul: x" + fffd + "y\n"},
      {"long", std::string(10000, 'a'),
       "mirevolt: long: " + std::string(4096 - 3, 'a') + "\xe2\x80\xa6\n"},
  };
  for (const Row& row : rows) {
    ::testing::internal::CaptureStderr();
    report_failure(row.what, row.error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line) << row.what;
  }
}
