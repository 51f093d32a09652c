#include "pty/commands.hpp"

#include "app/dispatcher.hpp"
#include "base/base64.hpp"
#include "pty/service.hpp"

namespace mirevolt {

void register_pty_commands(Dispatcher& d) {
  d.add("pty_spawn", [](Call& c) {
    std::string cwd = c.string("cwd");
    std::string command = c.string("command");
    auto spawned = pty_spawn(c.app_ptr(), c.state_ptr(), cwd, command);
    if (!spawned.id) return Answer::fail(spawned.error);
    return Answer::ok(*spawned.id);
  });
  d.add("pty_write", [](Call& c) {
    std::string id = c.string("termId");
    // The data is checked before the terminal is looked up.
    auto decoded = base64_decode(c.string("data"));
    if (!decoded.bytes) return Answer::fail(decoded.error);
    if (auto err = pty_write(c.state(), id, *decoded.bytes)) return Answer::fail(*err);
    return Answer::ok(nullptr);
  });
  d.add("pty_resize", [](Call& c) {
    std::string id = c.string("termId");
    uint16_t rows = c.u16("rows");
    uint16_t cols = c.u16("cols");
    if (auto err = pty_resize(c.state(), id, rows, cols)) return Answer::fail(*err);
    return Answer::ok(nullptr);
  });
  d.add("pty_kill", [](Call& c) {
    std::string id = c.string("termId");
    pty_kill(c.app(), c.state(), id);
    return Answer::ok(nullptr);
  });
  d.add("list_running_terminals",
        [](Call& c) { return Answer::ok(ordered_json(list_running_terminals(c.state()))); });
  d.add("get_pty_output_buffer", [](Call& c) {
    auto buffer = pty_output_buffer(c.state(), c.string("termId"));
    if (!buffer) return Answer::fail(kTerminalNotFound);
    return Answer::ok(*buffer);
  });
}

} // namespace mirevolt
