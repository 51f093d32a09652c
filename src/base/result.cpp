#include "base/result.hpp"

#include <cstdio>
#include <cstring>

namespace mirevolt {

std::string os_error_text(int err) {
  return std::strerror(err);
}

void report_failure(std::string_view what, std::string_view error) {
  std::fprintf(stderr, "mirevolt: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(error.size()), error.data());
}

} // namespace mirevolt
