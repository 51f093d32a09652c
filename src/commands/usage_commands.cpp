#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "integrations/usage.hpp"

namespace mirevolt {

CommandList usage_commands() {
  using enum RunMode;
  return {
      {"get_usage_stats_cmd", Inline, [](Call&) { return answer(get_usage_stats()); }},
      {"get_usage_cmd", Inline,
       [](Call&) { return Answer::ok(usage_summary_rows(get_usage_stats())); }},
  };
}

} // namespace mirevolt
