#pragma once
// Child processes from argument vectors (never a shell string), stdin from /dev/null,
// descriptors >= 3 closed in the child, every child reaped by its own pid.
#include "base/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirevolt {

struct EnvChange {
  std::string name;
  std::optional<std::string> value; // none removes the variable
};

struct ProcessOptions {
  std::vector<std::string> argv; // argv[0] is looked up on PATH when it has no slash
  std::optional<std::string> cwd;
  std::vector<EnvChange> env;                       // applied to this process's environment
  std::optional<std::chrono::milliseconds> timeout; // then the process group is killed
  size_t max_output = 64u << 20;                    // per stream; the rest is read and dropped
};

struct ProcessResult {
  bool started = false;
  std::string spawn_error; // when not started: the system's error text
  int exit_code = -1;      // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
  bool success() const { return started && !timed_out && exit_code == 0; }
};

ProcessResult run_process(const ProcessOptions& options);

// Starts a process that outlives the call; it inherits stdout/stderr and is reaped
// in the background. Returns the system's error text when it cannot be started.
Status spawn_detached(const std::vector<std::string>& argv, const std::vector<EnvChange>& env = {});

// The environment of this process with `changes` applied, as "NAME=value" texts.
std::vector<std::string> build_environment(const std::vector<EnvChange>& changes);

} // namespace mirevolt
