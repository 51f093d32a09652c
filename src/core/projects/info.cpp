/*
 * Assembles a ProjectInfo for one directory from three git queries and one walk of the tree.
 * get_project_info first checks that the path exists. It runs each git command in the workspace
 * through git_text, and a field keeps its default when the command fails or prints invalid UTF-8.
 * It then turns the ScanTally from scan_project_tree into language counts, marked lines and a file
 * total, and adds the dependency manifests of the top directory.
 */
#include "core/projects/info.hpp"

#include "base/record_json.hpp"

#include "base/paths.hpp"
#include "core/projects/text.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace mirevolt {
namespace {

std::optional<std::string> git_text(const std::vector<std::string>& args, const std::string& cwd,
                                    const GitOptions& options) {
  auto out = run_git(args, cwd, options);
  if (!out || !is_valid_utf8(*out)) return std::nullopt;
  return out;
}

} // namespace

ordered_json to_json(const LanguageStat& l) {
  return fields_to_json(l, std::tuple{field("name", &LanguageStat::name),
                                      field("fileCount", &LanguageStat::fileCount)});
}

ordered_json to_json(const TodoEntry& t) {
  return fields_to_json(t,
                        std::tuple{field("file", &TodoEntry::file), field("line", &TodoEntry::line),
                                   field("text", &TodoEntry::text)});
}

ordered_json to_json(const ProjectInfo& info) {
  static constexpr auto kFields =
      std::tuple{field("branch", &ProjectInfo::branch),
                 field("recentCommits", &ProjectInfo::recentCommits),
                 field("contributorsCount", &ProjectInfo::contributorsCount),
                 field("languages", &ProjectInfo::languages),
                 field("todos", &ProjectInfo::todos),
                 field("dependencyFiles", &ProjectInfo::dependencyFiles),
                 field("totalFiles", &ProjectInfo::totalFiles)};
  return fields_to_json(info, kFields);
}

// Extensions with no known language are dropped, and extensions of one language are summed.
// by_name is a std::map, so `out` starts in name order and stable_sort keeps that order among
// equal counts. Example: {"h":2,"hpp":1,"rs":3} gives "C/C++ Header" 3, then "Rust" 3.
std::vector<LanguageStat> language_stats(const std::map<std::string, uint32_t>& extensions) {
  std::map<std::string, uint32_t> by_name;
  for (const auto& [ext, count] : extensions)
    if (auto name = language_for_extension(ext)) by_name[std::string(*name)] += count;
  std::vector<LanguageStat> out;
  for (auto& [name, count] : by_name)
    out.push_back({name, count});
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.fileCount > b.fileCount; });
  return out;
}

Result<ProjectInfo> get_project_info(std::string_view workspace, const GitOptions& git) {
  std::string cwd(workspace);
  fs::path path{cwd};
  std::error_code ec;
  // status with an error code reports a missing or unreadable path instead of throwing, so both
  // fail here; an empty string fails without touching the filesystem.
  if (cwd.empty() || !fs::exists(fs::status(path, ec)))
    return failure("Workspace not found: " + std::string(workspace));

  ProjectInfo info;
  // On a detached HEAD git prints an empty line here, so `branch` stays empty.
  if (auto out = git_text({"branch", "--show-current"}, cwd, git))
    info.branch = std::string(trim_unicode(*out));
  // One line per commit, at most ten.
  if (auto out = git_text({"log", "--oneline", "-10"}, cwd, git))
    for_each_line(*out, [&](std::string_view line) {
      info.recentCommits.emplace_back(line);
      return true;
    });
  // One line per author across all refs; blank lines are not counted.
  if (auto out = git_text({"shortlog", "-sn", "--all"}, cwd, git))
    for_each_line(*out, [&](std::string_view line) {
      if (!trim_unicode(line).empty()) ++info.contributorsCount;
      return true;
    });

  ScanTally tally;
  // The workspace is both where the walk starts and the base for the relative paths of marked
  // lines.
  scan_project_tree(path, tally, path);
  info.languages = language_stats(tally.extensions);
  info.todos = std::move(tally.todos);
  info.totalFiles = tally.totalFiles;
  info.dependencyFiles = dependency_files(path);
  return info;
}

} // namespace mirevolt
