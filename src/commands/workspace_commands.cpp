#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/git.hpp"
#include "core/project_info.hpp"
#include "core/projects.hpp"
#include "core/projects_detect.hpp"
#include "core/projects_files.hpp"
#include "integrations/github.hpp"

namespace mirevolt {

CommandList workspace_commands() {
  using enum RunMode;
  return {
      {"get_git_branch", Spawned, [](Call&) { return answer(git_current_branch()); }},
      {"get_github_info_cmd", Inline,
       [](Call& c) { return answer(read_github_info(c.string("workspace"))); }},
      {"get_project_info_cmd", Inline,
       [](Call& c) { return answer(get_project_info(c.string("workspace"))); }},
      {"get_workspace_projects_cmd", Inline,
       [](Call&) { return answer(get_workspace_projects()); }},
      {"get_workspace_files_cmd", Inline, [](Call&) { return answer(get_workspace_files()); }},
      {"detect_workspaces", Inline, [](Call&) { return answer(detect_workspaces()); }},
  };
}

} // namespace mirevolt
