#pragma once
namespace mirevolt {
class Dispatcher;
// pty_spawn, pty_write, pty_resize, pty_kill, list_running_terminals, get_pty_output_buffer.
void register_pty_commands(Dispatcher& d);
} // namespace mirevolt
