#pragma once
// The one shared application state: independently locked slots, no lock over the whole.
#include "app/app_handle.hpp"
#include "app/e2e.hpp"
#include "base/broadcast.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirevolt {

struct PtySession;         // terminal service
struct RemoteHostHandle;   // remote access server
struct TunnelHandle;       // quick tunnel
struct RemoteClient;       // browser on the proxy socket
struct RelayClientSession; // this machine's link, as a controller, to another instance

struct CachedToken {
  std::string token;
  int64_t expires_at_ms = 0;
};

inline constexpr size_t kRemoteEventCapacity = 64;

struct AppState;
// Runs one call of a remote caller (a browser's proxy socket, a controller through the relay)
// on the calling thread, blocking; answers a JSON value with sorted keys or an error text.
using RemoteRunner =
    std::function<Result<json>(const std::shared_ptr<AppState>&, std::string_view command,
                               const json& args, const AppHandlePtr&)>;

struct AppState {
  Guarded<std::map<std::string, std::shared_ptr<PtySession>>> pty_sessions;
  Guarded<std::shared_ptr<RemoteHostHandle>> remote_host;
  Guarded<std::shared_ptr<TunnelHandle>> tunnel;
  BroadcastSender<std::string> remote_events{kRemoteEventCapacity};
  Guarded<std::map<std::string, std::shared_ptr<RemoteClient>>> remote_clients;
  Guarded<std::optional<TaskHandle>> heartbeat_task;
  Guarded<std::optional<TaskHandle>> device_sign_in_task;
  Guarded<std::optional<CachedToken>> device_token;
  Guarded<std::optional<TaskHandle>> controller_sign_in_task;
  Guarded<std::optional<CachedToken>> controller_token;
  Guarded<std::optional<TaskHandle>> controller_step_up_task;
  Guarded<std::optional<CachedToken>> step_up_token;
  Guarded<std::optional<TaskHandle>> relay_task;
  Guarded<std::optional<std::string>> relay_last_error;
  Guarded<std::optional<uint64_t>> relay_backoff_seconds;
  Guarded<std::optional<int64_t>> relay_last_event_at;
  Guarded<std::vector<std::string>> relay_recent_events;
  Guarded<AppHandlePtr> app_handle;
  Guarded<std::map<std::string, std::shared_ptr<RelayClientSession>>> relay_client_sessions;
  Guarded<std::optional<DesktopE2EFixture>> e2e_fixture;
  Guarded<uint32_t> terminal_counter;
  std::atomic<bool> relay_connected{false};
  // Set once at start, before any remote door opens; read without a lock.
  RemoteRunner remote_runner;
};

using AppStatePtr = std::shared_ptr<AppState>;

// The text put on `remote_events` for an event every remote client must see.
std::string remote_event_text(std::string_view event, const json& payload);

} // namespace mirevolt
