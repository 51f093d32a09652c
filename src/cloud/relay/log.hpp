#pragma once
// The relay log: "[seconds.millis] message" lines, the last 50 in memory, every one appended to
// "relay.log" beside the configuration file. Never holds a token, key or proof.
#include "app/state.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr size_t kRelayRecentEvents = 50;

// Seconds rounded towards minus infinity, then exactly three digits: 5 -> "0.005",
// -1 -> "-1.999".
std::string relay_log_timestamp(int64_t epoch_ms);

void relay_log(AppState& state, std::string_view text);
void relay_log_string(AppState& state, std::string text);

// {"backoffSeconds","connected","lastError","lastEventAt","recentEvents"}.
json get_relay_status(AppState& state);

} // namespace mirevolt
