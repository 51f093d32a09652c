/*
 * Links the instance after a browser sign-in. cloud_sign_in starts a callback server whose flow
 * waits for the one-time code, and exchange_device_code trades that code, with a proof from a
 * freshly generated key pair, for an instance id and an access token. The new private key goes
 * into the store before the request, through a key swap that restores the previous key on every
 * exit except a kept link. record_link then caches the token, writes the configuration and
 * restarts the heartbeat and relay so they see the new link.
 */
#include "cloud/device_sign_in.hpp"

#include "app/config.hpp"
#include "base/http_status.hpp"
#include "cloud/clock.hpp"
#include "cloud/cloud_url.hpp"
#include "cloud/credentials.hpp"
#include "cloud/device_token.hpp"
#include "cloud/dpop.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/http.hpp"
#include "cloud/key_swap.hpp"
#include "cloud/keys.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/relay/host.hpp"
#include "cloud/secret_store.hpp"
#include "cloud/settings.hpp"
#include "cloud/sign_in_flow.hpp"
#include "cloud/strict_record.hpp"

namespace mirevolt {

Result<DeviceExchangeResponse> read_device_exchange_response(std::string_view body) {
  // The table's order fixes the indices below: v[0] and v[1] are the two required strings, v[2] is
  // the optional lifetime, and v[3] and v[4] are the optional labels.
  static constexpr FieldSpec kFields[] = {{"instanceId", FieldKind::Id, true},
                                          {"accessToken", FieldKind::Token, true},
                                          {"expiresIn", FieldKind::Int64, false},
                                          {"email", FieldKind::Label, false},
                                          {"name", FieldKind::Label, false}};
  auto record = read_strict_record(body, kFields);
  if (!record) return failure(record.error());
  auto& v = *record;
  // Yields the string when the optional field was present and nothing otherwise.
  auto text = [](FieldValue& f) -> std::optional<std::string> {
    if (auto* s = std::get_if<std::string>(&f)) return std::move(*s);
    return std::nullopt;
  };
  DeviceExchangeResponse r;
  r.instanceId = std::get<std::string>(std::move(v[0]));
  r.accessToken = std::get<std::string>(std::move(v[1]));
  if (auto* s = std::get_if<int64_t>(&v[2])) r.expiresIn = *s;
  r.email = text(v[3]);
  r.name = text(v[4]);
  return r;
}

CallbackFlow device_callback_flow(const std::string& web_origin) {
  return CallbackFlow{
      .missing_code_message = std::string(kMissingDeviceCode),
      // The code is only received here: the exchange that links the device follows in the
      // application, which tells its outcome.
      .heading = "Sign-in received",
      .subtitle = "Mirevolt is linking this device; its window shows the result. Redirecting "
                  "to dashboard...",
      .redirect_url = web_origin + "/dashboard",
      .code_message =
          [](const QueryMap&, const std::string& code) {
            // The query is ignored, so only the code reaches the application.
            return json{{"code", code}};
          },
  };
}

namespace {

json or_null(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// Everything from the answer: token, configuration, restarted tasks. Runs to its end once the
// exchange has answered, so the link is never half recorded.
json record_link(const AppStatePtr& state, const DeviceExchangeResponse& r) {
  // The old token is cleared first, so an empty accessToken leaves no cached token rather than a
  // stale one.
  cloud_clear_device_token(*state);
  if (!r.accessToken.empty())
    state->device_token.set(CachedToken{
        // Without expiresIn, the token lives the default 300 seconds from now.
        r.accessToken, expiry_after(cloud_now_ms(), r.expiresIn.value_or(kDefaultTokenLifetimeS))});
  report_if_failed("cannot record the cloud sign-in", update_config([&](Config& c) {
                     c.cloudInstanceId = r.instanceId;
                     c.cloudUserEmail = r.email;
                     c.cloudEnabled = true;
                   }));
  json payload{{"authMode", "dpop"},
               {"email", or_null(r.email)},
               {"instanceId", r.instanceId},
               {"name", or_null(r.name)}};
  // The restarts come after the configuration write because restart_heartbeat starts a loop only
  // once the configuration and the stored key both show the link.
  restart_heartbeat(state);
  restart_relay(state);
  return payload;
}

Result<json> exchange_device_code(const AppStatePtr& state, const AppHandlePtr& app,
                                  const std::string& code, const CloudSettings& settings,
                                  TaskControl& task) {
  auto pair = crypto_generate_key_pair();
  if (!pair) return failure(pair.error());
  auto url = build_cloud_url(settings.api_base_url, "/api/device/exchange");
  if (!url) return failure(url.error());
  // The proof carries no token hash, since no access token exists yet.
  auto proof = crypto_dpop_proof(pair->secret_key, pair->public_jwk, "POST", *url, std::nullopt);
  if (!proof) return failure(proof.error());
  // A locked keyring shows its own unlock dialog and the store waits for it: the window says
  // what it waits for, and an abort or the time limit ends the wait.
  if (app && !task.stop_requested()) emit_logged(*app, kCloudKeyringWait, nullptr);
  // From here on every way out but a recorded link puts the previous key back.
  auto swap = KeySwap::put_waiting(kInstanceKeyEntry, crypto_encode_private_key(pair->secret_key),
                                   task, settings.keyring_wait);
  // A failed store, including an abort or the keyring time limit, ends the exchange before
  // anything is sent.
  if (!swap) return failure(swap.error());

  // The body's members are in sorted order, matching the json type's key order.
  json body{{"code", code},
            {"keyThumbprint", pair->key_thumbprint},
            {"proof", *proof},
            {"publicKey", to_json(pair->public_jwk)}};
  HttpRequest request{.method = "POST",
                      .url = *url,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = dump_json(body)};
  auto response = http_send(request, settings, &task);
  // Transport failures and non-2xx answers return here, so the swap restores the previous key.
  if (!response) return failure("Device code exchange failed: " + response.error());
  if (response->status < 200 || response->status > 299)
    return failure("Device code exchange failed (" + http_status_text(response->status) +
                   "): " + printable_text(response->body));
  auto parsed = read_device_exchange_response(response->body);
  if (!parsed) return failure("Invalid device exchange response: " + parsed.error());
  // The key is kept only after the answer has parsed, so a malformed response also rolls the key
  // back.
  swap->keep();
  return record_link(state, *parsed);
}

} // namespace

void device_sign_in_flow(CallbackServer& server, const AppStatePtr& state, const AppHandlePtr& app,
                         TaskControl& task) {
  CloudSettings settings = cloud_settings();
  // The same settings snapshot supplies both the sign-in wait and every exchange attempt.
  run_sign_in_flow(server, app, task, settings.sign_in_wait,
                   {.complete = "cloud-auth-complete",
                    .error = "cloud-auth-error",
                    .timeout = "cloud-auth-timeout",
                    .missing_code = kMissingDeviceCode},
                   [&](const std::string& code) {
                     return exchange_device_code(state, app, code, settings, task);
                   });
}

Result<json> cloud_sign_in(const AppStatePtr& state, const AppHandlePtr& app,
                           boost::asio::io_context& io) {
  // The flow lambda captures state and app by value, so the task holds its own copies of both
  // handles.
  auto started = start_sign_in(state->device_sign_in_task, io,
                               device_callback_flow(cloud_settings().web_origin),
                               [state, app](CallbackServer& server, TaskControl& task) {
                                 device_sign_in_flow(server, state, app, task);
                               });
  if (!started) return failure(started.error());
  return json{{"nonce", started->nonce}, {"port", started->port}};
}

} // namespace mirevolt
