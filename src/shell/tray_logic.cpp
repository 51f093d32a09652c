/*
 * Turns tray menu choices and icon clicks into shell actions passed in as callbacks. Any callback
 * that is empty is skipped, and unknown menu ids do nothing.
 */
#include "shell/tray_logic.hpp"

namespace mirevolt::shell {

void handle_tray_menu(AppState& state, const TrayActions& actions, std::string_view id) {
  if (id == "show") {
    if (actions.show_main_window) actions.show_main_window();
  } else if (id == "quit") {
    // The session lock is held only while the count is read.
    size_t count = state.pty_sessions.lock()->size();
    if (count > 0) {
      // With live terminal sessions the shell does not exit; it emits the count, and the listener
      // decides.
      if (actions.emit) actions.emit("tray-quit-requested", json(count));
    } else if (actions.exit_orderly) {
      actions.exit_orderly(0);
    }
  }
}

void handle_tray_icon(const TrayActions& actions, const TrayIconEvent& event) {
  // Only the release of a single left click shows the window.
  if (event.kind == TrayClick::Single && event.button == TrayButton::Left && event.released &&
      actions.show_main_window)
    actions.show_main_window();
}

} // namespace mirevolt::shell
