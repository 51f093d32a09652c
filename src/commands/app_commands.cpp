#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "commands/app_core_commands.hpp"

namespace mirevolt {

namespace {

std::optional<std::string> launch_workspace_window(const std::filesystem::path& exe,
                                                   const std::string& workspace) {
  return spawn_detached({exe.string()}, {{"MIREVOLT_WORKSPACE", workspace}});
}

Answer open_new_window(Call& c) {
  std::string workspace = c.string("workspace");
  std::string why;
  auto exe = executable_path(&why);
  if (!exe) return Answer::fail(why);
  if (auto err = launch_workspace_window(*exe, workspace))
    return Answer::fail("Failed to launch new window: " + *err);
  return Answer::ok(true);
}

Answer launch_pinned_workspaces(Call&) {
  Config config = load_config();
  if (workspace_env_override()) return Answer::ok(false);
  std::string why;
  auto exe = executable_path(&why);
  if (!exe) return Answer::fail(why);
  for (const auto& ws : config.pinnedWorkspaces) {
    if (ws == config.workspaceRoot) continue;
    launch_workspace_window(*exe, ws); // a failed start is skipped
  }
  return Answer::ok(true);
}

Answer send_notification(Call& c) {
  std::string title = c.string("title");
  std::string body = c.string("body");
  // "--" keeps a title that starts with "-" from being read as an option.
  spawn_detached({"notify-send", "--", title, body});
  return Answer::ok(nullptr);
}

Answer quit_app(Call& c) {
  if (c.app().exit_now) c.app().exit_now(0);
  return Answer::none();
}

Answer update_tray_tooltip(Call& c) {
  size_t count = c.state().pty_sessions.lock()->size();
  if (c.app().set_tray_tooltip) c.app().set_tray_tooltip(tray_tooltip_text(count));
  return Answer::ok(nullptr);
}

} // namespace

std::string tray_tooltip_text(size_t terminals) {
  if (terminals == 0) return "Mirevolt -- no agents running";
  return "Mirevolt -- " + std::to_string(terminals) + " agent" + (terminals == 1 ? "" : "s") +
         " running";
}

void register_app_commands(Dispatcher& d) {
  d.add("open_new_window", open_new_window);
  d.add("launch_pinned_workspaces", launch_pinned_workspaces);
  d.add("send_notification", send_notification);
  d.add("quit_app", quit_app);
  d.add("update_tray_tooltip", update_tray_tooltip);
  d.add("get_home_dir", [](Call&) { return Answer::ok(utf8_lossy(home_dir().string())); });
  d.add("get_host_os_cmd", [](Call&) { return Answer::ok("linux"); });
}

} // namespace mirevolt
