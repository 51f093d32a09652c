#include "cloud/start.hpp"

#include "cloud/heartbeat.hpp"
#include "cloud/relay/host.hpp"

namespace mirevolt {

void start_cloud_link(const AppStatePtr& state) {
  spawn_task([state](TaskControl&) {
    restart_heartbeat(state);
    restart_relay(state);
  });
}

} // namespace mirevolt
