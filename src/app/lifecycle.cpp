/*
 * Runs the start-up and exit steps in a fixed order, with each service supplied as a hook; an
 * empty hook skips its step.
 */
#include "app/lifecycle.hpp"

#include "app/config.hpp"

namespace mirevolt {

bool should_start_cloud(bool credentials_configured, bool workspace_window) {
  return credentials_configured && !workspace_window;
}

Status run_setup(AppState& state, AppHandlePtr app, const SetupSteps& steps) {
  state.app_handle.set(std::move(app));
  (void)load_config(); // never fails: defaults when missing or invalid
  // A missing credential check counts as not configured.
  bool credentials =
      steps.cloud_credentials_configured && steps.cloud_credentials_configured(state);
  if (should_start_cloud(credentials, workspace_env_override()) && steps.start_cloud)
    steps.start_cloud(state);
  if (steps.build_tray) return steps.build_tray(state);
  return {};
}

void run_exit_cleanup(AppState& state, const ExitHooks& hooks) {
  if (hooks.kill_terminals)
    hooks.kill_terminals(state);
  else
    state.pty_sessions.lock()->clear(); // releasing a record closes its terminal

  // exchange takes the host out of the state first, so a repeated clean-up finds null and stops
  // nothing twice.
  if (auto host = state.remote_host.exchange(nullptr); host && hooks.stop_remote_host)
    hooks.stop_remote_host(host);

  abort_task(state.heartbeat_task);
  abort_task(state.controller_sign_in_task);
  abort_task(state.controller_step_up_task);
  abort_task(state.relay_task);

  if (auto tunnel = state.tunnel.exchange(nullptr); tunnel && hooks.stop_tunnel)
    hooks.stop_tunnel(tunnel);
}

} // namespace mirevolt
