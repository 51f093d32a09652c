/*
 * Finds folders holding git repositories among the home directory itself and ten fixed subfolders
 * of it, counting repos one level deep. Each folder with at least one repo is reported with its
 * count, most repos first; an empty home gives an empty list.
 */
#include "core/projects/detect.hpp"

#include "base/paths.hpp"
#include "base/record_json.hpp"
#include "core/projects/text.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace fs = std::filesystem;

namespace mirevolt {
namespace {

constexpr std::array<std::string_view, 10> kCandidateDirs = {
    "Documents", "Desktop", "software", "projects", "dev",
    "repos",     "code",    "source",   "github",   "work"};

uint32_t count_repos(const fs::path& dir) {
  std::error_code ec;
  // A missing path or one that is not a folder counts 0.
  if (!fs::is_directory(dir, ec)) return 0;
  fs::directory_iterator it(dir, ec), end;
  uint32_t count = 0;
  // The walk stops at the first iteration error and keeps the count so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    // A child counts when it is a folder with a .git entry, whether that entry is a file or a
    // folder.
    if (fs::is_directory(it->path(), ec2) && fs::exists(it->path() / ".git", ec2)) ++count;
  }
  return count;
}

} // namespace

ordered_json to_json(const DetectedWorkspace& w) {
  static constexpr auto kFields = std::tuple{field("path", &DetectedWorkspace::path),
                                             field("repoCount", &DetectedWorkspace::repoCount)};
  return fields_to_json(w, kFields);
}

std::vector<DetectedWorkspace> detect_workspaces_in(const fs::path& home) {
  std::vector<DetectedWorkspace> out;
  if (home.empty()) return out;
  std::vector<fs::path> candidates{home};
  for (auto name : kCandidateDirs)
    candidates.push_back(home / name);
  for (const auto& dir : candidates)
    if (uint32_t n = count_repos(dir); n > 0) out.push_back({path_text(dir), n});
  // Stable, so equal counts keep candidate order, home first.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.repoCount > b.repoCount; });
  return out;
}

std::vector<DetectedWorkspace> detect_workspaces() {
  return detect_workspaces_in(home_dir());
}

} // namespace mirevolt
