/*
 * Declares the terminal commands, each but pty_spawn and list_running_terminals keyed by a termId
 * string. pty_get_size has an empty body and a remote-only one; the others run their shared body
 * for remote callers once the door has checked the listed arguments.
 */
#include "app/dispatcher.hpp"
#include "base/base64.hpp"
#include "commands/registry.hpp"
#include "pty/service.hpp"
#include "pty/session.hpp"

namespace mirevolt {

CommandList terminal_commands() {
  using enum RunMode;
  using enum RemoteArg;
  return {
      Command{"pty_spawn", Inline,
              [](Call& c) {
                std::string cwd = c.string("cwd");
                std::string command = c.string("command");
                return answer(pty_spawn(c.app_ptr(), c.state_ptr(), cwd, command));
              }}
          .with(remote::as_is({{"cwd", Str}, {"command", Str}})),
      Command{"pty_write", Inline,
              [](Call& c) {
                std::string id = c.string("termId");
                // The data is checked before the terminal is looked up.
                auto decoded = base64_decode(c.string("data"));
                // Bad base64 answers its decoding error and nothing is written to the terminal.
                if (!decoded) return answer(std::move(decoded));
                return answer(pty_write(c.state(), id, *decoded));
              }}
          .with(remote::as_is({{"termId", Str}, {"data", Str}})),
      Command{"pty_resize", Inline,
              [](Call& c) {
                std::string id = c.string("termId");
                // For remote callers the door has already refused rows or cols outside 0 to 65535.
                uint16_t rows = c.u16("rows");
                uint16_t cols = c.u16("cols");
                return answer(pty_resize(c.state(), id, rows, cols));
              }}
          .with(remote::as_is({{"termId", Str}, {"rows", U16}, {"cols", U16}})),
      // A remote viewer's question; the window knows the sizes it set.
      Command{"pty_get_size", Inline, {}}.with(remote::only(
          [](Call& c) {
            std::string id = c.string("termId");
            // The size is read while the session map is locked.
            auto sessions = c.state().pty_sessions.lock();
            auto it = sessions->find(id);
            if (it == sessions->end()) return Answer::fail(kTerminalNotFound);
            ordered_json size;
            size["cols"] = it->second->size.cols;
            size["rows"] = it->second->size.rows;
            return Answer::ok(std::move(size));
          },
          {{"termId", Str}})),
      Command{"pty_kill", Inline,
              [](Call& c) {
                pty_kill(c.app(), c.state(), c.string("termId"));
                // The answer is null on every call.
                return Answer::ok(nullptr);
              }}
          .with(remote::as_is({{"termId", Str}})),
      Command{"list_running_terminals", Inline,
              [](Call& c) { return answer(list_running_terminals(c.state())); }}
          .with(remote::as_is()),
      Command{"get_pty_output_buffer", Inline,
              [](Call& c) { return answer(pty_output_buffer(c.state(), c.string("termId"))); }}
          .with(remote::as_is({{"termId", Str}})),
  };
}

} // namespace mirevolt
