/*
 * Checks event names and hands events, paced output and raw terminal bytes to whichever delivery
 * callbacks the AppHandle supplies, falling back step by step. Raw bytes go to
 * deliver_terminal_output, else become a base64 JSON string for emit_output. emit_output uses
 * deliver_output, else plain emit, and then runs `taken` itself. A refused name is returned as a
 * failure by emit, and only reported by the other three.
 */
#include "app/app_handle.hpp"

#include "base/base64.hpp"

namespace mirevolt {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Compared byte by byte, so any non-ASCII byte, such as part of a UTF-8 letter, refuses the
    // name.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status emit(const AppHandle& app, std::string_view event, const json& payload) {
  if (!is_valid_event_name(event))
    return failure("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`");
  if (app.deliver_event) app.deliver_event(std::string(event), payload);
  return {};
}

void emit_logged(const AppHandle& app, std::string_view event, const json& payload) {
  report_if_failed("event not sent", emit(app, event, payload));
}

void emit_output(const AppHandle& app, std::string_view event, const json& payload,
                 std::function<void()> taken) {
  if (app.deliver_output && is_valid_event_name(event)) {
    app.deliver_output(std::string(event), payload, std::move(taken));
    return;
  }
  // A refused name also lands here even when deliver_output exists, so the refusal is reported and
  // `taken` still runs; the caller's pacing is never left waiting.
  emit_logged(app, event, payload);
  if (taken) taken();
}

void emit_terminal_output(const AppHandle& app, std::string_view event, std::string_view bytes,
                          std::function<void()> taken) {
  if (app.deliver_terminal_output && is_valid_event_name(event)) {
    app.deliver_terminal_output(std::string(event), bytes, std::move(taken));
    return;
  }
  emit_output(app, event, json(base64_encode(bytes)), std::move(taken));
}

} // namespace mirevolt
