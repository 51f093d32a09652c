#include "app/dispatcher.hpp"
#include "app/tray_tooltip.hpp"
#include "app/windows.hpp"
#include "base/paths.hpp"
#include "commands/registry.hpp"
#include "pty/session.hpp"

namespace mirevolt {

CommandList app_commands() {
  using enum RunMode;
  return {
      {"open_new_window", Inline,
       [](Call& c) { return answer(open_workspace_window(c.string("workspace"))); }},
      {"send_notification", Inline,
       [](Call& c) {
         std::string title = c.string("title");
         send_desktop_notification(title, c.string("body"));
         return Answer::ok(nullptr);
       }},
      {"launch_pinned_workspaces", Inline,
       [](Call&) { return answer(launch_pinned_workspaces()); }},
      {"quit_app", Inline,
       [](Call& c) {
         if (c.app().exit_now) c.app().exit_now(0);
         return Answer::none();
       }},
      {"update_tray_tooltip", Inline,
       [](Call& c) {
         RunningCounts counts;
         for (const auto& [id, session] : *c.state().pty_sessions.lock())
           ++(session && is_agent_command(session->command) ? counts.agents : counts.terminals);
         if (c.app().set_tray_tooltip) c.app().set_tray_tooltip(tray_tooltip_text(counts));
         return Answer::ok(nullptr);
       }},
      {"get_home_dir", Inline, [](Call&) { return answer(utf8_lossy(home_dir().string())); }},
      {"get_host_os_cmd", Inline, [](Call&) { return answer("linux"); }},
  };
}

} // namespace mirevolt
