#pragma once
// The relay host link: one outbound WebSocket to the cloud's relay service through which
// authorised controllers run remote commands and stream this machine's terminals.
#include "app/state.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "pty/session.hpp"

#include <memory>
#include <string>

namespace mirevolt {

class WssClient;

inline constexpr uint64_t kRelayFirstBackoff = 5;
inline constexpr uint64_t kRelayMaxBackoff = 60;
// A link up at least this long was healthy: when it drops, the back-off starts again at 5.
inline constexpr int64_t kRelayHealthyLinkMs = 60'000;
// Terminal streams one connection forwards at once; later listens are ignored.
inline constexpr size_t kMaxRelayForwarders = 256;

// "wss://{relay host}/ws/host/{instance id}", the id filling one path segment.
Result<std::string> relay_host_url(std::string_view instance_id);

// Replaces the relay task: aborts the old one, resets the status and, when credentials are
// configured in the main process, starts a new loop.
void restart_relay(const AppStatePtr& state);

// Reconnects after every end of a connection, waiting 5 s at first and doubling up to 60; a
// healthy link's drop starts from 5 again. Ends only by an abort.
void relay_host_loop(const AppStatePtr& state, const std::string& instance_id, TaskControl& task);

// One connection; always ends with a text. Its forwarders and socket are gone when it returns.
// `up_ms`: how long it was connected (cloud clock), 0 when it never was.
std::string relay_host_connection(const AppStatePtr& state, const std::string& url,
                                  const std::string& token, TaskControl& task,
                                  int64_t* up_ms = nullptr);

// Passes one terminal stream to one client until the stream ends, falls behind, a send fails
// or the task is aborted.
void relay_pty_forwarder(const std::string& client_id, const std::string& event,
                         BroadcastReceiver<RemoteTerminalEvent> receiver,
                         const std::shared_ptr<WssClient>& socket, bool is_data, TaskControl& task);

} // namespace mirevolt
