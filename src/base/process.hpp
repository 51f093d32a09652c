#pragma once
// Child processes from argument vectors (never a shell string), stdin from /dev/null,
// descriptors >= 3 closed in the child, every child reaped by its own pid.
#include "base/result.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // A session of its own (no controlling terminal) instead of only a process group.
  bool new_session = false;
  // Standard output holds all that is wanted: stop reading and wait only for the process
  // itself (until the timeout), not for descendants that keep the pipes open.
  std::function<bool(std::string_view out)> output_complete;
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

// The environment of this process with `changes` applied, as "NAME=value" texts; the
// variables withheld from children are left out.
std::vector<std::string> build_environment(const std::vector<EnvChange>& changes);

// Variables this process set for helpers of its own that no child it starts inherits. Called
// once, before any thread starts.
void withhold_from_children(std::vector<std::string> names);

// A program that runs until it is killed (the quick tunnel), in a process group of its own,
// stdin and stdout on /dev/null, stderr optionally piped to us (read end close-on-exec).
struct LongLivedChild {
  int pid = -1;
  int stderr_fd = -1; // the read end when piped; owned by whoever reads it
};
// The error is the system's error text.
Result<LongLivedChild> spawn_long_lived(const std::vector<std::string>& argv, bool pipe_stderr);
// Kills the child's process group and reaps the child by its pid.
void kill_and_reap(const LongLivedChild& child);

// Absolute path of a program found on PATH (or on `search_path` when given), as `which` would.
std::optional<std::string> find_on_path(const std::string& program,
                                        std::optional<std::string_view> search_path = {});

} // namespace mirevolt
