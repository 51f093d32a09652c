#pragma once
// Start, stop and status of the remote host: one server at a time, in `AppState::remote_host`.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "remote/clock.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirevolt {

struct RemoteServerState;

struct RemoteHostHandle {
  std::string host_name;
  uint16_t port = 0;
  std::shared_ptr<RemoteServerState> server;
  // Closes the listener and ends every connection; runs once.
  std::function<void()> shutdown;
};

// Where the server may listen and what the start sweeps for. Tests move the port range so
// parallel runs do not meet, and name a stand-in program for the sweep.
struct RemoteHostSettings {
  uint16_t first_port = 3210;
  uint16_t last_port = 3215;
  std::optional<std::filesystem::path> sweep_program; // none: this executable
  RemoteClock clock = steady_remote_clock();
};
RemoteHostSettings& remote_host_settings();

// {running, port, hostName, urls} of the registered server, or the not-running form.
ordered_json remote_host_status(const RemoteHostHandle* handle);
ordered_json remote_host_status(AppState& state);

// COMPUTERNAME, else HOSTNAME (each when set and valid UTF-8), else the kernel's node name,
// else "localhost".
std::string remote_host_name();

// Serialised: a second start while one runs answers the running server's status.
Result<ordered_json> start_remote_host(const AppHandlePtr& app, const AppStatePtr& state,
                                       Runtime& runtime);

// Takes the server out of the state and ends it, and stops the quick tunnel.
void remote_host_stop(AppState& state);

// A new password hash (or none) for the running server: every session and socket ends.
void remote_host_password_changed(AppState& state, const std::optional<std::string>& hash);

} // namespace mirevolt
