#pragma once
// Open pull requests, issues and latest CI runs of a workspace, read through the `gh` program.
#include "base/json.hpp"
#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

struct GitHubPr {
  uint64_t number = 0;
  std::string title;
  std::string state;
  json author;
  std::string updatedAt;
  std::string url;
};

struct GitHubIssue {
  uint64_t number = 0;
  std::string title;
  std::string state;
  std::vector<json> labels;
  std::string updatedAt;
  std::string url;
};

struct GitHubCiRun {
  uint64_t databaseId = 0;
  std::string displayTitle;
  std::string status;
  std::string conclusion;
  std::string url;
};

struct GitHubInfo {
  std::vector<GitHubPr> prs;
  std::vector<GitHubIssue> issues;
  std::vector<GitHubCiRun> ciRuns;
};

ordered_json to_json(const GitHubInfo& info);

// Each list whole, or none when the text is not a JSON array of complete records.
std::optional<std::vector<GitHubPr>> parse_github_prs(std::string_view text);
std::optional<std::vector<GitHubIssue>> parse_github_issues(std::string_view text);
std::optional<std::vector<GitHubCiRun>> parse_github_ci_runs(std::string_view text);

// A stalled network must not hold the caller: `gh` is killed after this long.
inline constexpr std::chrono::milliseconds kGhTimeout{20'000};

struct GhOptions {
  std::string program = "gh";
  std::chrono::milliseconds timeout = kGhTimeout;
};

// Standard output of `gh args...` in `cwd` when it exited with 0 in time and is valid UTF-8.
std::optional<std::string> run_gh(const std::string& cwd, const std::vector<std::string>& args,
                                  const GhOptions& options = {});

// Never fails: whatever cannot be read is an empty list.
GitHubInfo get_github_info(std::string_view workspace, const GhOptions& options = {});

// The lists as above, or "gh not found" when there is no program to ask, so that a missing
// program is not taken for a workspace without GitHub data.
Result<GitHubInfo> read_github_info(std::string_view workspace, const GhOptions& options = {});

} // namespace mirevolt
