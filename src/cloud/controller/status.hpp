#pragma once
// Who is signed in as the controller, and forgetting it: the two synchronous controller
// commands' bodies.
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <optional>
#include <string>

namespace mirevolt {

// The end-to-end fixture when one is stored; else the 22 members in ascending order, with the
// cached expiries (stale or not) only while a token is cached.
ordered_json get_controller_status(AppState& state);

// Deletes the key (under the entry's lock), empties both token caches and clears the
// controller keys of the configuration. Aborts no task. The error is the configuration's
// write failure (nothing is written in a workspace window, which is no failure).
Status controller_sign_out(AppState& state);

} // namespace mirevolt
