#pragma once
// What runs once the shell is ready (setup) and when the main window is destroyed (exit
// clean-up). The services behind each step are passed in, so the order can be tested alone.
#include "app/app_handle.hpp"
#include "app/state.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirevolt {

struct SetupSteps {
  // Cloud credentials: cloud enabled, an instance id and the instance key in the store.
  std::function<bool(AppState&)> cloud_credentials_configured;
  // Restarts the heartbeat, then the relay link.
  std::function<void(AppState&)> start_cloud;
  // Builds the tray; the error aborts start-up.
  std::function<Status(AppState&)> build_tray;
};

// Only the main process links to the cloud; a workspace window never does.
bool should_start_cloud(bool credentials_configured, bool workspace_window);

// Stores the handle, loads the configuration, starts the cloud link when configured, builds
// the tray. Fails with the error that aborts start-up.
Status run_setup(AppState& state, AppHandlePtr app, const SetupSteps& steps);

struct ExitHooks {
  // Empties the terminal map under its lock: exit item, kill and wait for each terminal.
  std::function<void(AppState&)> kill_terminals;
  // Fires the shutdown of a remote host taken out of the state.
  std::function<void(const std::shared_ptr<RemoteHostHandle>&)> stop_remote_host;
  // Kills and waits a tunnel taken out of the state.
  std::function<void(const std::shared_ptr<TunnelHandle>&)> stop_tunnel;
};

// Terminals, remote host, the four tasks (heartbeat, controller sign-in, step-up, relay),
// tunnel: in that order. Emits no event. The device sign-in task is left running.
void run_exit_cleanup(AppState& state, const ExitHooks& hooks);

} // namespace mirevolt
