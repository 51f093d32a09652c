/*
 * Runs a controller step-up in which the flow waits on its callback server itself.
 * controller_step_up aborts the earlier task, checks enrollment and opens the server. It then
 * spawns a task that owns the server through a shared pointer and stores the task in the step-up
 * slot. The flow waits for the browser's message, exchanges its code for a step-up token cached on
 * the state, and announces the outcome to the window unless a stop is pending.
 */
#include "cloud/controller_step_up.hpp"

#include "app/config.hpp"
#include "base/http_status.hpp"
#include "base/paths.hpp"
#include "cloud/clock.hpp"
#include "cloud/controller.hpp"
#include "cloud/controller_sign_in.hpp"
#include "cloud/http.hpp"
#include "cloud/settings.hpp"
#include "cloud/strict_record.hpp"

namespace mirevolt {
namespace {

Result<json> exchange_step_up_code(AppState& state, const std::string& code,
                                   const CloudSettings& settings, TaskControl& task) {
  std::string url = settings.api_base_url + "/api/controllers/step-up/exchange";
  auto headers = controller_access_token(state, "POST", url, &task);
  if (!headers) return failure(headers.error());
  HttpRequest request{.method = "POST",
                      .url = url,
                      .headers = std::move(*headers),
                      .body = dump_json(json{{"code", code}})};
  auto response = http_send(request, settings, &task);
  if (!response) return failure("Controller step-up exchange failed: " + response.error());
  if (response->status < 200 || response->status > 299)
    return failure("Controller step-up exchange failed (" + http_status_text(response->status) +
                   "): " + utf8_lossy(response->body));
  auto parsed = read_access_token_response(utf8_lossy(response->body));
  if (!parsed) return failure("Invalid controller step-up response: " + parsed.error());
  int64_t lifetime = parsed->expiresIn.value_or(kStepUpLifetimeS);
  // One locked replace: a guarded call never finds the slot empty in between.
  state.step_up_token.set(
      CachedToken{std::move(parsed->accessToken), expiry_after(cloud_now_ms(), lifetime)});
  return json{{"expiresIn", lifetime}, {"stepUp", true}};
}

} // namespace

void controller_step_up_flow(std::shared_ptr<CallbackServer> server, const AppStatePtr& state,
                             const AppHandlePtr& app, TaskControl& task) {
  CloudSettings settings = cloud_settings();
  // The wait ends on a message, an abort, a closed or ended server, or the sign-in time limit.
  CallbackWait waited = server->wait(task, settings.sign_in_wait);
  auto announce = [&](std::string_view event, const json& payload) {
    // With a stop pending nothing is emitted and false comes back, so the pause after the outcome
    // is skipped too.
    if (task.stop_requested()) return false;
    if (app) (void)emit(*app, event, payload);
    return true;
  };
  switch (waited.outcome) {
  case CallbackOutcome::Aborted:
  case CallbackOutcome::Closed:
  // An abort, a closed server or an ended server end the flow silently. Only the time limit is
  // announced.
  case CallbackOutcome::ServerEnded:
    return;
  case CallbackOutcome::TimedOut:
    announce("controller-step-up-timeout", nullptr);
    return;
  case CallbackOutcome::Message:
    break;
  }
  auto code = waited.message.find("code");
  // A missing code, or one that is not a string such as {"code":5}, becomes the missing-code error
  // without any request being made.
  Result<json> outcome =
      code != waited.message.end() && code->is_string()
          ? exchange_step_up_code(*state, code->get<std::string>(), settings, task)
          : Result<json>(failure(std::string(kMissingStepUpCode)));
  bool told = outcome ? announce("controller-step-up-complete", *outcome)
                      : announce("controller-step-up-error", json(outcome.error()));
  // The pause follows only an announced outcome, which keeps the server open briefly after the
  // window has been told.
  if (told) (void)cloud_sleep(task, kControllerFlowPause);
}

Result<ordered_json> controller_step_up(const AppStatePtr& state, const AppHandlePtr& app,
                                        boost::asio::io_context& io) {
  // The earlier flow is cancelled first, even when this one cannot start.
  abort_task(state->controller_step_up_task);
  Config config = load_config();
  if (!config.cloudControllerDeviceId || config.cloudControllerDeviceId->empty())
    return failure(std::string(kNotEnrolled));
  CloudSettings settings = cloud_settings();
  auto server = open_callback_server(io, controller_callback_flow(settings.web_origin),
                                     settings.callback_idle_limit);
  if (!server) return failure(server.error());
  ordered_json answer;
  answer["controllerDeviceId"] = *config.cloudControllerDeviceId;
  answer["mode"] = "step_up";
  // The nonce and port are read before the pointer is moved out of the result below.
  answer["nonce"] = (*server)->nonce();
  answer["port"] = (*server)->port();
  // The task holds this shared pointer, so the server lives as long as the flow that waits on it.
  std::shared_ptr<CallbackServer> owned = std::move(*server);
  TaskHandle task = spawn_task([owned, state, app](TaskControl& control) {
    controller_step_up_flow(owned, state, app, control);
  });
  // The new task takes the step-up slot. A later call's abort_task reaches this task through that
  // slot.
  replace_task(state->controller_step_up_task, std::move(task));
  return answer;
}

} // namespace mirevolt
