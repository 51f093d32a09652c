#pragma once
// This desktop as a controller reaching another instance through the relay: a registry of
// client sessions, each one WebSocket with a reader that turns the relay's frames into answers
// of pending invokes and into events "relay-client-{session}-{name}". A waiting invoke holds
// no thread: its reply or its time limit completes it.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr std::string_view kRelaySessionNotFound = "Relay client session not found";
inline constexpr std::string_view kRelayClientDisconnected = "Relay client disconnected";
inline constexpr std::string_view kRelaySessionEnded = "Relay client session ended";
inline constexpr std::string_view kRelayInvokeTimedOut = "Relay invoke timed out after 30s";
// Bytes of proxied events read ahead of the page; beyond them the reader stops reading the
// socket (and invoke time limits stand still) until the page catches up.
inline constexpr size_t kRelayClientHeldBytes = 4u << 20;
inline constexpr size_t kRelayClientHeldEvents = 4096;
// The largest frame a client link accepts: a terminal's replay in base64 fits several times.
inline constexpr size_t kRelayClientMessageMax = 4u << 20;

// Opens a session to `instance_id` and answers {"sessionId"}. Blocks for the handshake.
Result<ordered_json> relay_client_connect(const AppStatePtr& state, const AppHandlePtr& app,
                                          std::string_view instance_id);

// Sends an invoke and completes `done` with the far side's answer, its error text, or the
// link's failure; returns at once.
void relay_client_invoke(const AppStatePtr& state, const std::string& session_id,
                         const std::string& cmd, const json& args,
                         std::function<void(Result<ordered_json>)> done);

// Sends a listen; `done` gets null once it is written.
void relay_client_listen(const AppStatePtr& state, const std::string& session_id,
                         const std::string& event, std::function<void(Result<ordered_json>)> done);

// Removes the session, stops its reader without an event and fails its pending invokes. No
// close frame: the socket goes once nothing uses it.
Result<ordered_json> relay_client_disconnect(AppState& state, const std::string& session_id);

// Removes every session as a disconnect does (end of a test's application).
void relay_client_disconnect_all(AppState& state);

} // namespace mirevolt
