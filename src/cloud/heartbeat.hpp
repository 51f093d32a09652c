#pragma once
// The heartbeat: tells the cloud service every minute that this instance is alive and how its
// relay link is doing, and learns from a 401 or 404 that the device was unlinked.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/result.hpp"
#include "base/task.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace mirevolt {

inline constexpr std::string_view kDeviceUnlinked = "DEVICE_UNLINKED";
inline constexpr std::string_view kRevokedReason =
    "This device was unlinked from the cloud dashboard.";
inline constexpr std::chrono::seconds kBeatInterval{60};
inline constexpr std::chrono::seconds kBeatRetry{15};

// The request body, members in ascending order.
json heartbeat_body(AppState& state);

// At most one request; ok without one when no credentials are configured or in a workspace
// window, which never links to the cloud. An answer other than 2xx, 401 and 404 is ok as well
// (the loop keeps its pace); `trouble` then names it for the log.
Status heartbeat_send(AppState& state, const TaskControl* task = nullptr,
                      std::string* trouble = nullptr);
void heartbeat_send_now(const AppStatePtr& state);
void heartbeat_loop(const AppStatePtr& state, AppHandlePtr app, TaskControl& task);
void restart_heartbeat(const AppStatePtr& state);

void relay_set_connected(const AppStatePtr& state, bool connected);
void relay_set_last_error(AppState& state, std::optional<std::string> error);
void relay_set_backoff(AppState& state, std::optional<uint64_t> seconds);

} // namespace mirevolt
