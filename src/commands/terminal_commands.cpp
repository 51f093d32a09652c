#include "app/dispatcher.hpp"
#include "base/base64.hpp"
#include "commands/registry.hpp"
#include "pty/service.hpp"

namespace mirevolt {

CommandList terminal_commands() {
  using enum RunMode;
  return {
      {"pty_spawn", Inline,
       [](Call& c) {
         std::string cwd = c.string("cwd");
         std::string command = c.string("command");
         return answer(pty_spawn(c.app_ptr(), c.state_ptr(), cwd, command));
       }},
      {"pty_write", Inline,
       [](Call& c) {
         std::string id = c.string("termId");
         // The data is checked before the terminal is looked up.
         auto decoded = base64_decode(c.string("data"));
         if (!decoded) return answer(std::move(decoded));
         return answer(pty_write(c.state(), id, *decoded));
       }},
      {"pty_resize", Inline,
       [](Call& c) {
         std::string id = c.string("termId");
         uint16_t rows = c.u16("rows");
         uint16_t cols = c.u16("cols");
         return answer(pty_resize(c.state(), id, rows, cols));
       }},
      {"pty_kill", Inline,
       [](Call& c) {
         pty_kill(c.app(), c.state(), c.string("termId"));
         return Answer::ok(nullptr);
       }},
      {"list_running_terminals", Inline,
       [](Call& c) { return answer(list_running_terminals(c.state())); }},
      {"get_pty_output_buffer", Inline,
       [](Call& c) { return answer(pty_output_buffer(c.state(), c.string("termId"))); }},
  };
}

} // namespace mirevolt
