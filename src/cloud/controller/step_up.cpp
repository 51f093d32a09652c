/*
 * Runs a controller step-up. controller_step_up checks that a device is enrolled and starts a
 * callback flow. Its worker, controller_step_up_flow, hands the browser's code to
 * exchange_step_up_code. That step first reads the controller key within the keyring's wait, then
 * posts the code with the controller's access token and stores the returned short-lived token in
 * the step-up cache.
 */
#include "cloud/controller/step_up.hpp"

#include "app/config.hpp"
#include "base/http_status.hpp"
#include "base/paths.hpp"
#include "cloud/clock.hpp"
#include "cloud/controller/client.hpp"
#include "cloud/controller/sign_in.hpp"
#include "cloud/http.hpp"
#include "cloud/keyring_wait.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/secret_store.hpp"
#include "cloud/settings.hpp"
#include "cloud/sign_in_flow.hpp"
#include "cloud/strict_record.hpp"

#include <openssl/crypto.h>

namespace mirevolt {
namespace {

// The controller key read within the keyring's wait: a locked keyring shows its unlock dialog,
// and the window says what the step-up waits for. Its absence is left to the token's own check.
Status read_key_within_wait(const AppHandlePtr& app, const CloudSettings& settings,
                            TaskControl& task) {
  // The event is emitted only when a window exists and no stop is pending, so an aborted flow
  // announces nothing.
  if (app && !task.stop_requested()) emit_logged(*app, kStepUpKeyringWait, nullptr);
  KeyringWait wait(&task, settings.keyring_wait);
  auto key = secret_store_get(kControllerKeyEntry, wait.control());
  // The key's bytes are wiped at once: only whether the wait ended matters here, not the key
  // itself.
  if (key) OPENSSL_cleanse(key->data(), key->size());
  if (auto ended = wait.ended()) return failure(std::move(*ended));
  return {};
}

Result<json> exchange_step_up_code(AppState& state, const AppHandlePtr& app,
                                   const std::string& code, const CloudSettings& settings,
                                   TaskControl& task) {
  // The keyring is read before the token request, so a locked keyring is unlocked within this
  // flow's own wait and its abort.
  if (Status read = read_key_within_wait(app, settings, task); !read)
    return failure(std::move(read).error());
  std::string url = settings.api_base_url + "/api/controllers/step-up/exchange";
  auto headers = controller_access_token(state, "POST", url, &task);
  if (!headers) return failure(headers.error());
  HttpRequest request{.method = "POST",
                      .url = url,
                      .headers = std::move(*headers),
                      .body = dump_json(json{{"code", code}})};
  auto response = http_send(request, settings, &task);
  if (!response) return failure("Controller step-up exchange failed: " + response.error());
  // Any status outside 200–299 fails the exchange, and the error body is turned into printable
  // text for the message.
  if (response->status < 200 || response->status > 299)
    return failure("Controller step-up exchange failed (" + http_status_text(response->status) +
                   "): " + printable_text(response->body));
  auto parsed = read_access_token_response(utf8_lossy(response->body));
  if (!parsed) return failure("Invalid controller step-up response: " + parsed.error());
  // With no expiresIn the token lives kStepUpLifetimeS, 120 seconds, and the answer reports that
  // number.
  int64_t lifetime = parsed->expiresIn.value_or(kStepUpLifetimeS);
  // One locked replace: a guarded call never finds the slot empty in between.
  state.step_up_token.set(
      CachedToken{std::move(parsed->accessToken), expiry_after(cloud_now_ms(), lifetime)});
  return json{{"expiresIn", lifetime}, {"stepUp", true}};
}

} // namespace

void controller_step_up_flow(CallbackServer& server, const AppStatePtr& state,
                             const AppHandlePtr& app, TaskControl& task) {
  CloudSettings settings = cloud_settings();
  run_sign_in_flow(server, app, task, settings.sign_in_wait,
                   {.complete = "controller-step-up-complete",
                    .error = "controller-step-up-error",
                    .timeout = "controller-step-up-timeout",
                    .missing_code = kMissingStepUpCode},
                   [&](const std::string& code) {
                     return exchange_step_up_code(*state, app, code, settings, task);
                   });
}

Result<ordered_json> controller_step_up(const AppStatePtr& state, const AppHandlePtr& app,
                                        boost::asio::io_context& io) {
  // An earlier flow is cancelled even when this one cannot start.
  abort_task(state->controller_step_up_task);
  Config config = load_config();
  // An empty device id counts as not enrolled, the same as no id at all.
  if (!config.cloudControllerDeviceId || config.cloudControllerDeviceId->empty())
    return failure(std::string(kNotEnrolled));
  auto started = start_sign_in(state->controller_step_up_task, io,
                               controller_callback_flow(cloud_settings().web_origin),
                               [state, app](CallbackServer& server, TaskControl& task) {
                                 controller_step_up_flow(server, state, app, task);
                               });
  if (!started) return failure(started.error());
  ordered_json answer;
  // The dereference is safe because the check above returned for an absent or empty id.
  answer["controllerDeviceId"] = *config.cloudControllerDeviceId;
  answer["mode"] = "step_up";
  answer["nonce"] = started->nonce;
  answer["port"] = started->port;
  return answer;
}

} // namespace mirevolt
