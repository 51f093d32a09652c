/*
 * Declares the workspace and project commands, each a one-line wrapper over a core lookup and each
 * with an as_is remote use. Those needing a workspace read it as a string argument the remote door
 * requires; get_git_branch alone runs spawned and takes no workspace.
 */
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/projects/detect.hpp"
#include "core/projects/files.hpp"
#include "core/projects/git.hpp"
#include "core/projects/info.hpp"
#include "core/projects/list.hpp"
#include "integrations/github.hpp"

namespace mirevolt {

CommandList workspace_commands() {
  using enum RunMode;
  using enum RemoteArg;
  return {
      Command{"get_git_branch", Spawned, [](Call&) { return answer(git_current_branch()); }}.with(
          remote::as_is()),
      Command{"get_github_info_cmd", Inline,
              [](Call& c) { return answer(read_github_info(c.string("workspace"))); }}
          .with(remote::as_is({{"workspace", Str}})),
      Command{"get_project_info_cmd", Inline,
              [](Call& c) { return answer(get_project_info(c.string("workspace"))); }}
          .with(remote::as_is({{"workspace", Str}})),
      Command{"get_workspace_projects_cmd", Inline,
              [](Call&) { return answer(get_workspace_projects()); }}
          .with(remote::as_is()),
      Command{"get_workspace_files_cmd", Inline,
              [](Call&) { return answer(get_workspace_files()); }}
          .with(remote::as_is()),
      Command{"detect_workspaces", Inline, [](Call&) { return answer(detect_workspaces()); }}.with(
          remote::as_is()),
  };
}

} // namespace mirevolt
