#pragma once
namespace mirevolt {
class Dispatcher;
// Registers every command whose body is built.
void register_all_commands(Dispatcher& d);
} // namespace mirevolt
