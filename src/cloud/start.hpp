#pragma once
#include "app/state.hpp"

namespace mirevolt {

// The start step of the setup hook: on a thread of its own, restarts the heartbeat and then
// the relay link; each looks the instance key up in the credential store first.
void start_cloud_link(const AppStatePtr& state);

} // namespace mirevolt
