#pragma once
// The organisation's instances as the controller sees them, and relay tickets for one of them.
// Both build their request themselves, with replies and messages of their own.
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <string_view>

namespace mirevolt {

// The cloud's list without this machine and without entries of an unknown `os`; each kept
// entry unchanged. In end-to-end mode the fixture "cloud_devices" answers as it is.
Result<ordered_json> get_cloud_devices(AppState& state);

// The cloud's answer to a relay ticket request for `instance_id`, unchanged.
Result<ordered_json> get_cloud_devices_ticket(AppState& state, std::string_view instance_id);

} // namespace mirevolt
