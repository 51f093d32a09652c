#pragma once
// The projects of the workspace: directories directly under the workspace root that carry a
// project marker, with the number of `claude` sessions run in each.
#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

struct WorkspaceProject {
  std::string name;
  std::string path;
  std::string workspace;
  std::string projectType;
  bool hasGit = false;
  uint32_t sessionCount = 0;
};

ordered_json to_json(const WorkspaceProject& p);

// "rust", "node", "python", "go", "java", "dotnet", "git", or empty when no marker is found.
std::string project_type_of(const std::filesystem::path& dir);

// Working directories of the `claude` session logs under home/.claude/projects, with
// backslashes turned into "/" and lower-cased; one per log at most.
std::vector<std::string> claude_session_dirs(const std::filesystem::path& home);

// The projects under `workspace_root`, sorted by lower-cased name.
std::vector<WorkspaceProject> list_workspace_projects(std::string_view workspace_root,
                                                      const std::filesystem::path& home);

// The configured workspace root's projects.
std::vector<WorkspaceProject> get_workspace_projects();

} // namespace mirevolt
