#pragma once
// Linking this machine to the cloud as an instance: the browser brings a one-time code back to
// the loopback callback server, and the flow exchanges it, with a new key pair, for the
// instance id and a device access token.
#include "app/app_handle.hpp"
#include "app/state.hpp"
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

inline constexpr std::string_view kMissingDeviceCode = "Missing device code";
// Emitted (payload null) when the flow asks the keyring to store the new key, which can wait
// on the keyring's unlock dialog.
inline constexpr std::string_view kCloudKeyringWait = "cloud-keyring-wait";

struct DeviceExchangeResponse {
  std::string instanceId;
  std::string accessToken;
  std::optional<int64_t> expiresIn;
  std::optional<std::string> email;
  std::optional<std::string> name;
};
// The strict record reader: object or five-element array, no duplicates, no trailing text.
// Its errors never quote the body, which carries the token.
Result<DeviceExchangeResponse> read_device_exchange_response(std::string_view body);

// The device sign-in's pages and code message, for `web_origin`'s dashboard.
CallbackFlow device_callback_flow(const std::string& web_origin);

// Aborts the earlier flow, opens a callback server, starts the flow on it and answers
// {"nonce","port"}.
Result<json> cloud_sign_in(const AppStatePtr& state, const AppHandlePtr& app,
                           boost::asio::io_context& io);

// Waits for the code, exchanges it and records the link; its outcome is an event.
void device_sign_in_flow(CallbackServer& server, const AppStatePtr& state, const AppHandlePtr& app,
                         TaskControl& task);

} // namespace mirevolt
