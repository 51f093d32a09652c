#pragma once
namespace mirevolt {
class Dispatcher;
// get_config, save_config_cmd, get_e2e_runtime, set_e2e_fixture, clear_e2e_fixture.
void register_config_commands(Dispatcher& d);
void register_e2e_commands(Dispatcher& d);
} // namespace mirevolt
