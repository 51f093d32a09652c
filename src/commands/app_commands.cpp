/*
 * Builds the application commands: opening a workspace window, desktop notifications, launching
 * pinned workspaces, quitting, refreshing the tray tooltip, and reporting the home directory and
 * host OS. All run inline, and every one but quit_app has a remote entry.
 */
#include "app/dispatcher.hpp"
#include "app/tray_tooltip.hpp"
#include "app/windows.hpp"
#include "base/paths.hpp"
#include "commands/registry.hpp"
#include "commands/remote_door.hpp"
#include "pty/session.hpp"

namespace mirevolt {
namespace {

Answer open_window(Call& c) {
  return answer(open_workspace_window(c.string("workspace")));
}

Answer remote_open_window(Call& c) {
  // Remote callers get the local result passed through reworded with the prefixes "Failed to
  // launch new window: " and "Failed to launch: ".
  return reworded(open_window(c), "Failed to launch new window: ", "Failed to launch: ");
}

} // namespace

CommandList app_commands() {
  using enum RunMode;
  using enum RemoteArg;
  return {
      Command{"open_new_window", Inline, open_window}.with(
          remote::own(remote_open_window, {{"workspace", Str}})),
      Command{"send_notification", Inline,
              [](Call& c) {
                // title is read into a local so it is read before body.
                std::string title = c.string("title");
                send_desktop_notification(title, c.string("body"));
                return Answer::ok(nullptr);
              }}
          .with(remote::fixed(nullptr)),
      Command{"launch_pinned_workspaces", Inline,
              [](Call&) { return answer(launch_pinned_workspaces()); }}
          .with(remote::fixed(false)),
      {"quit_app", Inline,
       [](Call& c) {
         // exit_now is optional; when it is unset the command does nothing and still answers none.
         if (c.app().exit_now) c.app().exit_now(0);
         return Answer::none();
       }},
      Command{"update_tray_tooltip", Inline,
              [](Call& c) {
                RunningCounts counts;
                // Counting happens under the sessions lock. A session whose command is an agent
                // command counts as an agent, and every other entry, a null session included,
                // counts as a terminal; e.g. two agent sessions and one shell give agents 2,
                // terminals 1.
                for (const auto& [id, session] : *c.state().pty_sessions.lock())
                  ++(session && is_agent_command(session->command) ? counts.agents
                                                                   : counts.terminals);
                // The tooltip is pushed only when the app provides a setter; the answer is null
                // either way.
                if (c.app().set_tray_tooltip) c.app().set_tray_tooltip(tray_tooltip_text(counts));
                return Answer::ok(nullptr);
              }}
          .with(remote::fixed(nullptr)),
      Command{"get_home_dir", Inline, [](Call&) { return answer(utf8_lossy(home_dir().string())); }}
          .with(remote::as_is()),
      Command{"get_host_os_cmd", Inline, [](Call&) { return answer("linux"); }}.with(
          remote::as_is()),
  };
}

} // namespace mirevolt
