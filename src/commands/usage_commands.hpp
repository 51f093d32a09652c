#pragma once
namespace mirevolt {
class Dispatcher;
// get_usage_stats_cmd, get_usage_cmd.
void register_usage_commands(Dispatcher& d);
} // namespace mirevolt
