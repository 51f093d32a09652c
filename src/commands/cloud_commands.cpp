#include "app/dispatcher.hpp"
#include "cloud/credentials.hpp"
#include "commands/app_core_commands.hpp"

namespace mirevolt {

void register_cloud_commands(Dispatcher& d) {
  d.add("get_cloud_status", [](Call&) { return Answer::ok(ordered_json(get_cloud_status())); });
  d.add("cloud_sign_out", [](Call& c) {
    cloud_sign_out(c.state_ptr(), /*keep_instance_id=*/true);
    return Answer::ok(true);
  });
}

} // namespace mirevolt
