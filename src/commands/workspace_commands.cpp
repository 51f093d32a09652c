#include "commands/workspace_commands.hpp"

#include "app/dispatcher.hpp"
#include "core/git.hpp"
#include "core/project_info.hpp"
#include "core/projects.hpp"
#include "core/projects_detect.hpp"
#include "core/projects_files.hpp"
#include "integrations/github.hpp"

namespace mirevolt {
void register_workspace_commands(Dispatcher& d) {
  d.add("get_workspace_projects_cmd",
        [](Call&) { return Answer::ok(records_to_json(get_workspace_projects())); });
  d.add("get_workspace_files_cmd",
        [](Call&) { return Answer::ok(records_to_json(get_workspace_files())); });
  d.add("detect_workspaces",
        [](Call&) { return Answer::ok(records_to_json(detect_workspaces())); });
  // Spawned by the dispatcher, so this runs on the blocking pool; it never fails.
  d.add("get_git_branch", [](Call&) {
    try {
      return Answer::ok(git_current_branch());
    } catch (...) {
      return Answer::ok("");
    }
  });
  d.add("get_project_info_cmd", [](Call& c) {
    auto result = get_project_info(c.string("workspace"));
    if (auto* error = std::get_if<std::string>(&result)) return Answer::fail(*error);
    return Answer::ok(to_json(std::get<ProjectInfo>(result)));
  });
  d.add("get_github_info_cmd",
        [](Call& c) { return Answer::ok(to_json(get_github_info(c.string("workspace")))); });
}

} // namespace mirevolt
