#pragma once
// Signing the desktop in as a controller: the browser brings a one-time code back to the
// loopback callback server, and the flow exchanges it, with a new key pair, for a controller
// device and an access token, then reads the controller's profile into the configuration.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "cloud/callback_server.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr std::string_view kMissingControllerCode = "Missing controller code";
// Emitted (payload null) when the sign-in asks the keyring to store the new key, which can wait
// on the keyring's unlock dialog.
inline constexpr std::string_view kControllerKeyringWait = "controller-keyring-wait";

// The pages and code message of the controller's callback (sign-in and step-up alike): the
// message is {"code","stepUp"}, stepUp true when the query's step_up is "1".
CallbackFlow controller_callback_flow(const std::string& web_origin);

struct ControllerExchangeResponse {
  std::string controllerDeviceId;
  std::string accessToken;
  std::optional<int64_t> expiresIn;
};
Result<ControllerExchangeResponse> read_controller_exchange_response(std::string_view body);

struct ControllerProfileOrganization {
  std::string organizationId, organizationName, role;
  bool isPersonal = false;
  std::string organizationType, billingModel, ownershipModel, effectivePlan, effectivePlanSource,
      enforcedPlan;
  bool planModelAligned = false;
};
struct ControllerProfileDevice {
  std::optional<std::string> id, type, trustedState;
};
struct ControllerProfile {
  std::string id, email;
  std::optional<std::string> name;
  std::optional<ControllerProfileOrganization> activeOrganization;
  std::optional<ControllerProfileDevice> controllerDevice;
};
// The strict reader's rules for all four records, nested ones included.
Result<ControllerProfile> read_controller_profile(std::string_view body);

// Aborts the earlier flow, opens a callback server, starts the flow and answers
// {"displayName","nonce","platform","port"}.
Result<ordered_json> controller_sign_in(const AppStatePtr& state, const AppHandlePtr& app,
                                        boost::asio::io_context& io, std::string platform,
                                        std::string display_name);

void controller_sign_in_flow(CallbackServer& server, const AppStatePtr& state,
                             const AppHandlePtr& app, TaskControl& task,
                             const std::string& platform, const std::string& display_name);

} // namespace mirevolt
