/*
 * Reports this instance to the cloud service. heartbeat_send builds one status snapshot and posts
 * it with a device token, heartbeat_loop repeats that on a task until stopped, and
 * restart_heartbeat replaces the running loop. The relay setters store status in the shared
 * application state that each beat reads, and setting the connected flag triggers an immediate
 * extra beat. A 401 or 404 answer ends the loop by signing the device out.
 */
#include "cloud/heartbeat.hpp"

#include "app/config.hpp"
#include "base/http_status.hpp"
#include "cloud/clock.hpp"
#include "cloud/cloud_url.hpp"
#include "cloud/credentials.hpp"
#include "cloud/device_token.hpp"
#include "cloud/http.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/relay/log.hpp"

#include <sys/utsname.h>

namespace mirevolt {

namespace {

std::string node_name() {
  struct utsname u {};
  // A failed uname gives an empty host name rather than an error.
  if (uname(&u) != 0) return {};
  return u.nodename;
}

template <class T> json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

} // namespace

json heartbeat_body(AppState& state) {
  // Each field under its own lock, one after another: a snapshot may mix old and new values.
  return json{{"appVersion", MIREVOLT_VERSION},
              {"cloudDebugCapturedAt", cloud_now_ms()},
              {"hostname", node_name()},
              {"os", "linux"},
              {"relayBackoffSeconds", or_null(state.relay_backoff_seconds.copy())},
              {"relayConnected", state.relay_connected.load()},
              {"relayLastError", or_null(state.relay_last_error.copy())},
              {"relayLastEventAt", or_null(state.relay_last_event_at.copy())}};
}

Status heartbeat_send(AppState& state, const TaskControl* task, std::string* trouble) {
  // Both early exits succeed without a request, so callers cannot tell a skipped beat from a
  // delivered one.
  if (workspace_env_override()) return {};
  Config config = load_config();
  if (!cloud_credentials_configured(config)) return {};
  auto token = cloud_device_access_token(state, task);
  if (!token) return failure(token.error());

  CloudSettings settings = cloud_settings();
  auto url = build_cloud_url(settings.api_base_url, "/api/instances/{}/heartbeat",
                             {*config.cloudInstanceId});
  if (!url) return failure(url.error());
  HttpRequest request{
      .method = "POST",
      .url = *url,
      .headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}},
      .body = dump_json(heartbeat_body(state))};
  auto response = http_send(request, settings, task);
  if (!response) return failure("Heartbeat failed: " + response.error());
  // Only these two statuses become the unlinked error that the loop answers with sign-out; any
  // other failure status still counts as success.
  if (response->status == 401 || response->status == 404)
    return failure(std::string(kDeviceUnlinked));
  if ((response->status < 200 || response->status > 299) && trouble)
    *trouble = "Heartbeat failed (" + http_status_text(response->status) + ")";
  return {};
}

namespace {

// The log line for a beat's problem, without the token.
std::string heartbeat_problem_line(AppState& state, std::string text) {
  // Messages that lack the Heartbeat prefix, such as token errors, get it here so every logged
  // line reads alike.
  if (!text.starts_with("Heartbeat")) text = "Heartbeat failed: " + text;
  return scrub_held_tokens(state, text);
}

} // namespace

void heartbeat_send_now(const AppStatePtr& state) {
  // With no task and no trouble string, this request cannot be aborted and a non-2xx answer passes
  // unreported.
  if (Status beat = heartbeat_send(*state); !beat)
    report_failure("heartbeat not sent", cloud_text(*state, beat.error(), kRelayLineMax));
}

void heartbeat_loop(const AppStatePtr& state, AppHandlePtr app, TaskControl& task) {
  // The problem last logged, none while beats go through: each change is logged once.
  std::optional<std::string> logged;
  while (!task.stop_requested()) {
    std::string trouble;
    Status beat = heartbeat_send(*state, &task, &trouble);
    if (!beat && beat.error() == kDeviceUnlinked) {
      cloud_sign_out(state, false);
      if (app) emit_logged(*app, "cloud-session-revoked", json{{"reason", kRevokedReason}});
      return;
    }
    if (task.stop_requested()) return;
    std::optional<std::string> problem;
    if (!beat)
      problem = heartbeat_problem_line(*state, beat.error());
    else if (!trouble.empty())
      problem = heartbeat_problem_line(*state, trouble);
    // For example, two beats answered with 503 log the failure once; the next delivered beat logs
    // the recovery line once, and later successes log nothing.
    if (problem != logged) {
      relay_log(*state, problem ? *problem : std::string("Heartbeat delivered again"));
      logged = std::move(problem);
    }
    // A failed beat retries after 15 seconds instead of 60, and a false return from the sleep ends
    // the loop.
    if (!cloud_sleep(task, beat ? kBeatInterval : kBeatRetry)) return;
  }
}

void restart_heartbeat(const AppStatePtr& state) {
  // The old loop is aborted even when no new one starts, so a sign-out or a missing key leaves no
  // loop running.
  abort_task(state->heartbeat_task);
  if (workspace_env_override()) return;
  if (!cloud_credentials_configured(load_config())) return;
  AppHandlePtr app = state->app_handle.copy();
  TaskHandle task =
      spawn_task([state, app](TaskControl& control) { heartbeat_loop(state, app, control); });
  replace_task(state->heartbeat_task, std::move(task));
}

void relay_set_connected(const AppStatePtr& state, bool connected) {
  state->relay_connected.exchange(connected);
  // One beat per call, changed or not: the service learns the relay state at once.
  spawn_task([state](TaskControl&) { heartbeat_send_now(state); });
}

void relay_set_last_error(AppState& state, std::optional<std::string> error) {
  // Sent back to the cloud with every beat: never a token, whatever the answer echoed.
  if (error) error = cloud_text(state, *error, kRelayLineMax);
  state.relay_last_error.set(std::move(error));
}

void relay_set_backoff(AppState& state, std::optional<uint64_t> seconds) {
  state.relay_backoff_seconds.set(seconds);
}

} // namespace mirevolt
