#include "base/result.hpp"

#include <cstring>

namespace mirevolt {

std::string os_error_text(int err) {
  return std::strerror(err);
}

} // namespace mirevolt
