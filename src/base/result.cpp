#include "base/result.hpp"

#include "base/printable_text.hpp"

#include <cstdio>
#include <cstring>

namespace mirevolt {
namespace {

// The most of each part that a report prints.
constexpr size_t kReportTextMax = 4096;

} // namespace

std::string os_error_text(int err) {
  return std::strerror(err);
}

void report_failure(std::string_view what, std::string_view error) {
  // One line of printable text, whatever the failure quotes: no escape reaches the terminal.
  std::string line = "mirevolt: " + printable_text(what, kReportTextMax) + ": " +
                     printable_text(error, kReportTextMax) + "\n";
  std::fputs(line.c_str(), stderr);
}

} // namespace mirevolt
