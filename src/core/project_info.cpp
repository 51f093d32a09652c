#include "core/project_info.hpp"

#include "base/paths.hpp"
#include "core/projects_text.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace mirevolt {
namespace {

std::optional<std::string> git_text(const std::vector<std::string>& args, const std::string& cwd,
                                    const GitOptions& options) {
  auto out = run_git(args, cwd, options);
  // Output that is not valid UTF-8 is treated the same as a failed call.
  if (!out || !is_valid_utf8(*out)) return std::nullopt;
  return out;
}

} // namespace

ordered_json to_json(const ProjectInfo& info) {
  ordered_json j;
  j["branch"] = info.branch;
  j["recentCommits"] = info.recentCommits;
  j["contributorsCount"] = info.contributorsCount;
  ordered_json langs = ordered_json::array();
  for (const auto& l : info.languages)
    langs.push_back(ordered_json{{"name", l.name}, {"fileCount", l.fileCount}});
  j["languages"] = std::move(langs);
  ordered_json todos = ordered_json::array();
  for (const auto& t : info.todos)
    todos.push_back(ordered_json{{"file", t.file}, {"line", t.line}, {"text", t.text}});
  j["todos"] = std::move(todos);
  ordered_json deps = ordered_json::array();
  for (const auto& d : info.dependencyFiles)
    deps.push_back(to_json(d));
  j["dependencyFiles"] = std::move(deps);
  j["totalFiles"] = info.totalFiles;
  return j;
}

std::vector<LanguageStat> language_stats(const std::map<std::string, uint32_t>& extensions) {
  std::map<std::string, uint32_t> by_name;
  for (const auto& [ext, count] : extensions)
    if (auto name = language_for_extension(ext)) by_name[std::string(*name)] += count;
  std::vector<LanguageStat> out;
  for (auto& [name, count] : by_name)
    out.push_back({name, count});
  // Stable, so languages with equal counts stay in the name order of the map.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.fileCount > b.fileCount; });
  return out;
}

std::variant<ProjectInfo, std::string> get_project_info(std::string_view workspace,
                                                        const GitOptions& git) {
  std::string cwd(workspace);
  fs::path path{cwd};
  std::error_code ec;
  // An empty path is refused before the file system is asked, and a status error counts as not
  // found.
  if (cwd.empty() || !fs::exists(fs::status(path, ec)))
    return "Workspace not found: " + std::string(workspace);

  ProjectInfo info;
  if (auto out = git_text({"branch", "--show-current"}, cwd, git))
    info.branch = std::string(trim_unicode(*out));
  if (auto out = git_text({"log", "--oneline", "-10"}, cwd, git))
    for_each_line(*out, [&](std::string_view line) {
      info.recentCommits.emplace_back(line);
      return true;
    });
  // shortlog -sn prints one line per author, so nonblank lines count contributors across all refs.
  if (auto out = git_text({"shortlog", "-sn", "--all"}, cwd, git))
    for_each_line(*out, [&](std::string_view line) {
      if (!trim_unicode(line).empty()) ++info.contributorsCount;
      return true;
    });

  ScanTally tally;
  scan_project_tree(path, tally, path);
  info.languages = language_stats(tally.extensions);
  info.todos = std::move(tally.todos);
  info.totalFiles = tally.totalFiles;
  info.dependencyFiles = dependency_files(path);
  return info;
}

} // namespace mirevolt
