#pragma once
// What the back end needs of the running shell: emit events to the page, reach the tray,
// end the process. The desktop shell, the browser test host and tests each provide one.
#include "base/json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

struct AppHandle {
  // Delivers an event (already name-checked) to every web view of the application.
  std::function<void(const std::string& event, const json& payload)> deliver_event;
  // Delivers a terminal's output event and calls `taken` (once, on any thread) when the
  // window has taken it. An application without one takes output as it is delivered.
  std::function<void(const std::string& event, const json& payload, std::function<void()> taken)>
      deliver_output;
  // As `deliver_output`, for a terminal's raw output bytes: the window picks their form.
  std::function<void(const std::string& event, std::string_view bytes, std::function<void()> taken)>
      deliver_terminal_output;
  // Sets the tooltip of the tray icon "main", when there is one.
  std::function<void(const std::string& text)> set_tray_tooltip;
  // Ends the process at once with the code; no clean-up.
  std::function<void(int code)> exit_now;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// Letters, digits, "-", "/", ":" and "_" only.
bool is_valid_event_name(std::string_view name);

// Emits `event`; refuses a name with other characters (nothing is sent).
Status emit(const AppHandle& app, std::string_view event, const json& payload);
// As `emit`, for a caller with nobody to tell: a refused name is written to standard error.
void emit_logged(const AppHandle& app, std::string_view event, const json& payload);

// Emits terminal output; `taken` runs once the window has taken it (at once when nothing
// paces output, or when the name is refused).
void emit_output(const AppHandle& app, std::string_view event, const json& payload,
                 std::function<void()> taken);

// Emits a terminal's raw output: to `deliver_terminal_output` when there is one, else as
// `emit_output` with the bytes in base64.
void emit_terminal_output(const AppHandle& app, std::string_view event, std::string_view bytes,
                          std::function<void()> taken);

} // namespace mirevolt
