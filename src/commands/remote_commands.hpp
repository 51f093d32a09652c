#pragma once
namespace mirevolt {
class Dispatcher;
// start_remote_host, the thirteen remote, tunnel, cloud and controller state commands.
void register_remote_commands(Dispatcher& d);
} // namespace mirevolt
