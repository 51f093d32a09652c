#pragma once
// The user's login shell, and the search path it sets up when started as in their own
// terminal: programs installed through start-up files (nvm, npm prefixes, ~/.local/bin)
// are found only on that path.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace mirevolt {

// SHELL when it is set, not empty and UTF-8; else /bin/bash.
std::string login_shell();

inline constexpr std::chrono::milliseconds kShellProbeLimit{5000};

// Starts `shell -i -l -c` to print its PATH between markers, so that start-up noise is
// ignored. It runs in a session of its own with stdin from /dev/null (no terminal to stop
// on), bounded in output, and its process group is killed after `limit`. None on failure.
std::optional<std::string> probe_shell_path(const std::string& shell,
                                            std::chrono::milliseconds limit = kShellProbeLimit);

// Learns the login shell's PATH once, on a thread of its own, off every command queue.
class ShellPathLearner {
public:
  ShellPathLearner() = default;
  ~ShellPathLearner();
  ShellPathLearner(const ShellPathLearner&) = delete;
  ShellPathLearner& operator=(const ShellPathLearner&) = delete;

  // A second call does nothing.
  void start(const std::string& shell, std::chrono::milliseconds limit = kShellProbeLimit);
  // Waits while the probe runs (never past its limit). None when it was never started,
  // failed or ran out of time: then this process's own PATH stands.
  std::optional<std::string> path();

private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool started_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<std::string> path_;
};

// The learner of this process; it lives until the process ends.
ShellPathLearner& shell_path_learner();

} // namespace mirevolt
