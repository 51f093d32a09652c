#pragma once
namespace mirevolt {
class Dispatcher;
// get_workspace_projects_cmd, get_workspace_files_cmd, detect_workspaces, get_git_branch,
// get_project_info_cmd, get_github_info_cmd.
void register_workspace_commands(Dispatcher& d);
} // namespace mirevolt
