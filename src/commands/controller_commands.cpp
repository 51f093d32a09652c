/*
 * Builds the controller sign-in, step-up, sign-out and status commands, none with a remote entry;
 * sign-in and step-up run spawned with the shared state, the app and the runtime's io.
 */
#include "app/dispatcher.hpp"
#include "cloud/controller/sign_in.hpp"
#include "cloud/controller/status.hpp"
#include "cloud/controller/step_up.hpp"
#include "commands/registry.hpp"

namespace mirevolt {

CommandList controller_commands() {
  using enum RunMode;
  return {
      {"controller_sign_in", Spawned,
       [](Call& c) {
         // Both strings are read in order before the call and moved into it.
         std::string platform = c.string("platform");
         std::string display_name = c.string("displayName");
         return answer(controller_sign_in(c.state_ptr(), c.app_ptr(), c.runtime().io(),
                                          std::move(platform), std::move(display_name)));
       }},
      {"controller_step_up", Spawned,
       [](Call& c) {
         return answer(controller_step_up(c.state_ptr(), c.app_ptr(), c.runtime().io()));
       }},
      {"controller_sign_out", Inline,
       [](Call& c) {
         // A failed sign-out answers with its error; otherwise the answer is true.
         if (auto out = controller_sign_out(c.state()); !out) return Answer::fail(out.error());
         return Answer::ok(true);
       }},
      {"get_controller_status", Inline,
       [](Call& c) { return Answer::ok(get_controller_status(c.state())); }},
  };
}

} // namespace mirevolt
