#include "app/dispatcher.hpp"
#include "cloud/controller_status.hpp"
#include "commands/registry.hpp"

namespace mirevolt {

CommandList controller_commands() {
  using enum RunMode;
  return {
      {"controller_sign_out", Inline,
       [](Call& c) {
         if (auto error = controller_sign_out(c.state())) return Answer::fail(*error);
         return Answer::ok(true);
       }},
      {"get_controller_status", Inline,
       [](Call& c) { return Answer::ok(get_controller_status(c.state())); }},
  };
}

} // namespace mirevolt
