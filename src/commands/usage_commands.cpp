#include "commands/usage_commands.hpp"

#include "app/dispatcher.hpp"
#include "integrations/usage.hpp"

namespace mirevolt {

void register_usage_commands(Dispatcher& d) {
  d.add("get_usage_stats_cmd", [](Call&) { return Answer::ok(to_json(get_usage_stats())); });
  d.add("get_usage_cmd", [](Call&) { return Answer::ok(usage_summary_rows(get_usage_stats())); });
}

} // namespace mirevolt
