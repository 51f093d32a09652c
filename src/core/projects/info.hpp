#pragma once
// A summary of one project directory: git branch, recent commits and contributors,
// languages, marked lines, dependency manifests and file count.
#include "base/json.hpp"
#include "base/result.hpp"
#include "core/projects/git.hpp"
#include "core/projects/info_deps.hpp"
#include "core/projects/info_scan.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirevolt {

struct LanguageStat {
  std::string name;
  uint32_t fileCount = 0;
};

struct ProjectInfo {
  std::string branch;
  std::vector<std::string> recentCommits;
  uint32_t contributorsCount = 0;
  std::vector<LanguageStat> languages;
  std::vector<TodoEntry> todos;
  std::vector<DependencyFile> dependencyFiles;
  uint32_t totalFiles = 0;
};

ordered_json to_json(const ProjectInfo& info);

// Files per language, most files first.
std::vector<LanguageStat> language_stats(const std::map<std::string, uint32_t>& extensions);

// The summary, or "Workspace not found: {}" when nothing exists at the path.
Result<ProjectInfo> get_project_info(std::string_view workspace, const GitOptions& git = {});

} // namespace mirevolt
