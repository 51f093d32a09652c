/*
 * Starts other windows of this program as detached processes of its own executable, each given its
 * workspace in the MIREVOLT_WORKSPACE variable, and shows desktop notifications through
 * notify-send.
 */
#include "app/windows.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"

namespace mirevolt {

namespace {

Status launch_workspace_window(const std::filesystem::path& exe, const std::string& workspace) {
  return spawn_detached({exe.string()}, {{"MIREVOLT_WORKSPACE", workspace}});
}

} // namespace

Result<bool> open_workspace_window(const std::string& workspace) {
  auto exe = executable_path();
  if (!exe) return failure(exe.error());
  if (Status started = launch_workspace_window(*exe, workspace); !started)
    return failure("Failed to launch new window: " + started.error());
  return true;
}

Result<bool> launch_pinned_workspaces() {
  Config config = load_config();
  // When a workspace override is set, no windows are opened and the answer is false.
  if (workspace_env_override()) return false;
  auto exe = executable_path();
  if (!exe) return failure(exe.error());
  for (const auto& ws : config.pinnedWorkspaces) {
    // The workspace root gets no extra window; a launch that fails is reported and the loop moves
    // on to the next workspace.
    if (ws == config.workspaceRoot) continue;
    report_if_failed("cannot open the window of " + ws, launch_workspace_window(*exe, ws));
  }
  return true;
}

void send_desktop_notification(const std::string& title, const std::string& body) {
  // "--" keeps a title that starts with "-" from being read as an option.
  report_if_failed("no desktop notification", spawn_detached({"notify-send", "--", title, body}));
}

} // namespace mirevolt
