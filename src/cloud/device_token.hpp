#pragma once
// The device access token: cached in memory, refreshed with a proof signed by the instance key.
#include "app/state.hpp"
#include "base/result.hpp"
#include "base/task.hpp"

#include <string>

namespace mirevolt {

inline constexpr int64_t kTokenMarginMs = 30'000;
inline constexpr int64_t kDefaultTokenLifetimeS = 300;

// Blocks on the network: call it from a task thread or the blocking pool, never from an
// event-loop worker. `task`'s abort ends the request.
Result<std::string> cloud_device_access_token(AppState& state, const TaskControl* task = nullptr);

} // namespace mirevolt
