/*
 * Declares the cloud device and relay client commands. The two built with async_command do not
 * return an Answer: each starts a relay call and hands its result to the Completion later. Only
 * get_cloud_devices_ticket has a remote use, whose own body answers just the instanceId it was
 * sent once this instance's device token is obtained; the rest are declared without one.
 */
#include "app/dispatcher.hpp"
#include "cloud/controller/devices.hpp"
#include "cloud/controller/relay_client.hpp"
#include "cloud/device_token.hpp"
#include "commands/registry.hpp"

namespace mirevolt {

CommandList workstation_commands() {
  using enum RunMode;
  return {
      {"get_cloud_devices", Spawned, [](Call& c) { return answer(get_cloud_devices(c.state())); }},
      Command{"get_cloud_devices_ticket", Spawned,
              [](Call& c) {
                return answer(get_cloud_devices_ticket(c.state(), c.string("instanceId")));
              }}
          .with(remote::own(
              // Proves that this instance can obtain its device access token; the token itself
              // never leaves the machine.
              [](Call& c) {
                std::string instance_id = c.string("instanceId");
                auto token = cloud_device_access_token(c.state());
                // A failure to get the token answers its error; on success the token is dropped
                // and only the id is echoed.
                if (!token) return Answer::fail(std::move(token).error());
                ordered_json j;
                j["instanceId"] = instance_id;
                return Answer::ok(std::move(j));
              },
              {{"instanceId", RemoteArg::Str}})),
      {"relay_client_connect", Spawned,
       [](Call& c) {
         return answer(relay_client_connect(c.state_ptr(), c.app_ptr(), c.string("instanceId")));
       }},
      async_command("relay_client_invoke",
                    [](Call& c, Completion done) {
                      std::string session = c.string("sessionId");
                      std::string cmd = c.string("cmd");
                      // args is passed on as whatever JSON value the caller sent, object or not.
                      json args = c.value("args");
                      // The callback holds its own copy of done, so it can complete the call after
                      // this body has returned.
                      relay_client_invoke(c.state_ptr(), session, cmd, args,
                                          [done](Result<ordered_json> r) { done(std::move(r)); });
                    }),
      async_command("relay_client_listen",
                    [](Call& c, Completion done) {
                      std::string session = c.string("sessionId");
                      std::string event = c.string("event");
                      relay_client_listen(c.state_ptr(), session, event,
                                          [done](Result<ordered_json> r) { done(std::move(r)); });
                    }),
      {"relay_client_disconnect", Spawned,
       [](Call& c) { return answer(relay_client_disconnect(c.state(), c.string("sessionId"))); }},
  };
}

} // namespace mirevolt
