#include "cloud/start.hpp"

#include "cloud/heartbeat.hpp"

namespace mirevolt {

void start_cloud_link(const AppStatePtr& state) {
  spawn_task([state](TaskControl&) { restart_heartbeat(state); });
}

} // namespace mirevolt
