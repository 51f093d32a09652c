#pragma once

#include <string>

// Where this checkout's sources and build live, for tests that read shipped files or run
// programs the build makes. Kept out of the other test objects so they compile the same in
// every checkout.
namespace mirevolt::testing {
const std::string& source_dir();
const std::string& binary_dir();
}  // namespace mirevolt::testing
