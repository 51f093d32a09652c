#pragma once
// Read-only queries of the `git` program, each bounded by a timeout.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

inline constexpr std::chrono::milliseconds kGitTimeout{10'000};

struct GitOptions {
  std::string program = "git";
  std::chrono::milliseconds timeout = kGitTimeout;
};

// Standard output of `git args...` run in `cwd` (none: this process's directory) when it
// started, exited with 0 within the timeout; nothing otherwise.
std::optional<std::string> run_git(const std::vector<std::string>& args,
                                   std::optional<std::string> cwd, const GitOptions& options = {});

// Branch of the repository at `workspace_root` ("HEAD" when detached); empty on any failure,
// and for an empty root without running git.
std::string git_branch_of(std::string_view workspace_root, const GitOptions& options = {});

// Branch of the configured workspace root.
std::string git_current_branch();

} // namespace mirevolt
