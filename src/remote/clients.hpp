#pragma once
// Browsers connected over the proxy socket, and the frame text of remote events.
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mirevolt {

struct RemoteClient {
  std::function<void()> kick; // fires the session's kick; empty once taken
  std::string device_name;
  std::string ip;
  int64_t connected_at = 0; // Unix seconds
};

// {clientId, connectedAt, deviceName, ip}.
ordered_json remote_client_info(const std::string& client_id, const RemoteClient& client);

// 16 bytes of the CSPRNG as 32 lowercase hex digits; none when the random source fails.
std::optional<std::string> new_remote_client_id();

// {"event":…,"payload":…,"type":"event"}, compact.
inline std::string remote_event_message(std::string_view event, const json& payload) {
  return remote_event_text(event, payload);
}

// Fires the client's kick once; "Client not found" for an unknown id. The record stays until
// its session ends.
Status kick_client(AppState& state, const std::string& client_id);

} // namespace mirevolt
