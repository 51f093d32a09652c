#pragma once
#include "app/state.hpp"

namespace mirevolt {

// Restarts the relay host link after a new link was recorded.
void restart_relay_link(const AppStatePtr& state);

} // namespace mirevolt
