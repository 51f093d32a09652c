/*
 * Gives the source and build directories set by macros at compile time.
 */
#include "support/source_tree.hpp"

namespace mirevolt::testing {
const std::string& source_dir() {
  static const std::string dir = MIREVOLT_SOURCE_DIR;
  return dir;
}
const std::string& binary_dir() {
  static const std::string dir = MIREVOLT_BINARY_DIR;
  return dir;
}
}  // namespace mirevolt::testing
