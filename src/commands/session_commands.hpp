#pragma once
namespace mirevolt {
class Dispatcher;
// Past agent sessions, their export, and the installed agents.
void register_session_commands(Dispatcher& d);
} // namespace mirevolt
