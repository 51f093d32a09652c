#include "base/login_shell.hpp"

#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"

#include <system_error>

namespace mirevolt {

namespace {

constexpr std::string_view kBegin = "\n__MIREVOLT_PATH_BEGIN__\n";
constexpr std::string_view kEnd = "\n__MIREVOLT_PATH_END__\n";
// Start-up files may print a lot; the markers must still fit.
constexpr size_t kMaxProbeOutput = 1u << 20;

// The text between the markers, once both have been printed.
std::optional<std::string_view> between_markers(std::string_view out) {
  size_t begin = out.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += kBegin.size();
  size_t end = out.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return out.substr(begin, end - begin);
}

} // namespace

std::string login_shell() {
  auto shell = env_utf8("SHELL");
  return shell && !shell->empty() ? *shell : std::string("/bin/bash");
}

std::optional<std::string> probe_shell_path(const std::string& shell,
                                            std::chrono::milliseconds limit) {
  ProcessOptions opts;
  // The same words in bash, zsh and fish; "$PATH" is joined with ":" in each.
  opts.argv = {shell, "-i", "-l", "-c",
               "printf '\\n%s\\n%s\\n%s\\n' __MIREVOLT_PATH_BEGIN__ \"$PATH\" "
               "__MIREVOLT_PATH_END__"};
  opts.timeout = limit;
  opts.max_output = kMaxProbeOutput;
  opts.new_session = true;
  opts.output_complete = [](std::string_view out) { return between_markers(out).has_value(); };
  auto result = run_process(opts);
  auto path = between_markers(result.out);
  if (!path || path->empty()) return std::nullopt;
  return std::string(*path);
}

ShellPathLearner::~ShellPathLearner() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return !started_ || finished_; });
}

void ShellPathLearner::start(const std::string& shell, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  // A little beyond the probe's own limit, which includes killing and reaping the shell.
  deadline_ = std::chrono::steady_clock::now() + limit + std::chrono::milliseconds(500);
  auto probe = process_runtime().blocking_pool().submit([this, shell, limit] {
    auto path = probe_shell_path(shell, limit);
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    finished_ = true;
    done_.notify_all();
  });
  if (!probe) finished_ = true; // this process's own PATH stands
}

std::optional<std::string> ShellPathLearner::path() {
  std::unique_lock lock(mutex_);
  if (!started_) return std::nullopt;
  done_.wait_until(lock, deadline_, [this] { return finished_; });
  return finished_ ? path_ : std::nullopt;
}

ShellPathLearner& shell_path_learner() {
  // Never destroyed: its thread may still run while the process exits.
  static auto* learner = new ShellPathLearner();
  return *learner;
}

} // namespace mirevolt
