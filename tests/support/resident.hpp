#pragma once
// This process's resident memory, for the tests and benches that bound it.
#include <cstddef>
#include <fstream>
#include <string>

namespace mirevolt::testing {

inline size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

} // namespace mirevolt::testing
