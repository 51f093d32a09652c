#include "cloud/relay_link_hook.hpp"

namespace mirevolt {

// The relay host link fills this in; until it exists there is no link to restart.
void restart_relay_link(const AppStatePtr&) {}

} // namespace mirevolt
