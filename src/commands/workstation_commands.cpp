#include "app/dispatcher.hpp"
#include "cloud/devices.hpp"
#include "cloud/relay_client.hpp"
#include "commands/registry.hpp"

namespace mirevolt {

CommandList workstation_commands() {
  using enum RunMode;
  return {
      {"get_cloud_devices", Spawned, [](Call& c) { return answer(get_cloud_devices(c.state())); }},
      {"get_cloud_devices_ticket", Spawned,
       [](Call& c) { return answer(get_cloud_devices_ticket(c.state(), c.string("instanceId"))); }},
      {"relay_client_connect", Spawned,
       [](Call& c) {
         return answer(relay_client_connect(c.state_ptr(), c.app_ptr(), c.string("instanceId")));
       }},
      async_command("relay_client_invoke",
                    [](Call& c, Completion done) {
                      std::string session = c.string("sessionId");
                      std::string cmd = c.string("cmd");
                      json args = c.value("args");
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
