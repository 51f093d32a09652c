#pragma once
// A step-up: the enrolled controller authenticates again in the browser, and the code that
// comes back is exchanged, with the controller's own credentials, for a short-lived token that
// the guarded calls carry.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "cloud/callback_server.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string_view>

namespace mirevolt {

inline constexpr std::string_view kMissingStepUpCode = "Missing controller step-up code";
inline constexpr std::string_view kNotEnrolled = "Controller device is not enrolled";
inline constexpr int64_t kStepUpLifetimeS = 120;
// Emitted (payload null) when the step-up reads the controller key, which can wait on the
// keyring's unlock dialog.
inline constexpr std::string_view kStepUpKeyringWait = "controller-step-up-keyring-wait";

// Aborts the earlier flow; without an enrolled device answers "Controller device is not
// enrolled" and opens nothing; else answers {"controllerDeviceId","mode","nonce","port"}.
Result<ordered_json> controller_step_up(const AppStatePtr& state, const AppHandlePtr& app,
                                        boost::asio::io_context& io);

void controller_step_up_flow(CallbackServer& server, const AppStatePtr& state,
                             const AppHandlePtr& app, TaskControl& task);

} // namespace mirevolt
