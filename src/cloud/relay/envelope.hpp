#pragma once
// The frames of the relay links: builders for what the host sends and lenient readers for what
// the relay service passes on. Pure functions, shared by the host link and the controller side.
#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// {"channel":"proxy","clientId":…,"payload":…,"relay":"msg"}: a frame for one client.
std::string relay_msg_frame(std::string_view client_id, const ordered_json& payload);
// {"channel":"proxy","payload":…,"relay":"broadcast"}: a frame for every client.
std::string relay_broadcast_frame(const ordered_json& payload);
// {"challengeId":…,"proof":…,"relay":"reauth_response"}.
std::string relay_reauth_response_frame(std::string_view challenge_id, std::string_view proof);

// Proxy payloads: {"data","id","type":"result"|"error"} and {"event","payload","type":"event"}.
// Built in ascending key order; a command's record inside keeps its own declared order.
ordered_json proxy_result_payload(uint64_t id, ordered_json data);
ordered_json proxy_error_payload(uint64_t id, std::string_view text);
ordered_json proxy_event_payload(std::string_view event, ordered_json payload);

// A text frame read by the host. Members of the wrong type take their lenient defaults.
struct RelayFrame {
  std::string relay;        // "" when absent or not a string
  std::string client_id;    // "clientId"
  std::string channel;      // "channel"
  json payload;             // null when absent
  std::string challenge_id; // "challengeId"
};
// None for text that is not one JSON object (the frame is skipped).
std::optional<RelayFrame> read_relay_frame(std::string_view text);

// A client's payload on the "proxy" channel.
struct ProxyRequest {
  std::string type;                 // "" when absent or not a string
  uint64_t id = 0;                  // 0 unless a non-negative integer
  std::string cmd;                  // "" when absent or not a string
  json args = json::object();       // {} when absent; an explicit null stays null
  std::optional<std::string> event; // none unless a string
};
ProxyRequest read_proxy_request(json&& payload);

// The terminal id of a "terminal:{id}" channel; none for other channels.
std::optional<std::string> terminal_channel_id(std::string_view channel);

// A listen that starts a terminal stream: "pty-data-{id}" or "pty-exit-{id}".
struct StreamListen {
  std::string terminal_id;
  bool is_data = false;
};
std::optional<StreamListen> read_stream_listen(std::string_view event);

} // namespace mirevolt
