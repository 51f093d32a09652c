#pragma once
// Starting the program anew after an update: the file recorded at start, the same argv and
// environment, none of our descriptors but 0-2.
#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace mirevolt::shell {

struct LaunchRecord {
  std::filesystem::path executable; // the real path at start, not /proc/self/exe later
  std::vector<std::string> argv;
  std::vector<std::string> environment; // "NAME=value"
};

// Records this process's start; call before any thread changes the environment.
void record_launch(int argc, char** argv);
const LaunchRecord& launch_record();

// Starts `record` as a new process; fails with the system's error text when it cannot.
Status start_again(const LaunchRecord& record);

} // namespace mirevolt::shell
