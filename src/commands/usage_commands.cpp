/*
 * Declares the two usage commands, both inline with an as_is remote use; get_usage_cmd turns the
 * same stats into summary rows.
 */
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "integrations/usage.hpp"

namespace mirevolt {

CommandList usage_commands() {
  using enum RunMode;
  return {
      Command{"get_usage_stats_cmd", Inline, [](Call&) { return answer(get_usage_stats()); }}.with(
          remote::as_is()),
      Command{"get_usage_cmd", Inline,
              [](Call&) { return Answer::ok(usage_summary_rows(get_usage_stats())); }}
          .with(remote::as_is()),
  };
}

} // namespace mirevolt
