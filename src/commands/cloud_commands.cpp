/*
 * Builds the cloud sign-in, sign-out and status commands; sign-in runs spawned with the shared
 * state, the app and the runtime's io, and the rest run inline.
 */
#include "app/dispatcher.hpp"
#include "cloud/credentials.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/relay/log.hpp"
#include "commands/registry.hpp"

namespace mirevolt {

CommandList cloud_commands() {
  using enum RunMode;
  return {
      {"cloud_sign_in", Spawned,
       [](Call& c) { return answer(cloud_sign_in(c.state_ptr(), c.app_ptr(), c.runtime().io())); }},
      Command{"cloud_sign_out", Inline,
              [](Call& c) {
                // Sign-out keeps the instance id, and this command is offered to remote callers as
                // is.
                cloud_sign_out(c.state_ptr(), /*keep_instance_id=*/true);
                return Answer::ok(true);
              }}
          .with(remote::as_is()),
      Command{"get_cloud_status", Inline,
              [](Call&) { return Answer::ok(ordered_json(get_cloud_status())); }}
          .with(remote::as_is()),
      {"get_relay_status", Inline,
       [](Call& c) { return Answer::ok(ordered_json(get_relay_status(c.state()))); }},
  };
}

} // namespace mirevolt
