/*
 * Builds the host's outgoing relay frames and proxy payloads as ordered JSON, inserting keys in
 * ascending order and then dumping them to text. It reads incoming relay frames and proxy requests
 * leniently: a missing or mistyped member becomes an empty default instead of a failure. Incoming
 * text is parsed under the network JSON limits, and a frame's payload is moved on to
 * read_proxy_request. The channel and listen helpers split prefixed names into terminal ids.
 */
#include "cloud/relay/envelope.hpp"

namespace mirevolt {
namespace {

// Gives an empty string when the value is not an object, the member is missing or the member is
// not a string, so {"relay":5} reads relay as "".
std::string string_member(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// Objects assembled here list their members in ascending order, written as inserted.
std::string relay_msg_frame(std::string_view client_id, const ordered_json& payload) {
  ordered_json frame;
  frame["channel"] = "proxy";
  frame["clientId"] = std::string(client_id);
  frame["payload"] = payload;
  frame["relay"] = "msg";
  return dump_json(frame);
}

std::string relay_broadcast_frame(const ordered_json& payload) {
  ordered_json frame;
  frame["channel"] = "proxy";
  frame["payload"] = payload;
  frame["relay"] = "broadcast";
  return dump_json(frame);
}

std::string relay_reauth_response_frame(std::string_view challenge_id, std::string_view proof) {
  ordered_json frame;
  frame["challengeId"] = std::string(challenge_id);
  frame["proof"] = std::string(proof);
  frame["relay"] = "reauth_response";
  return dump_json(frame);
}

namespace {

// Shared by result and error replies; keys are inserted as data, id, type, so the dump lists them
// in that order.
ordered_json reply_payload(uint64_t id, ordered_json data, const char* type) {
  ordered_json p;
  p["data"] = std::move(data);
  p["id"] = id;
  p["type"] = type;
  return p;
}

} // namespace

ordered_json proxy_result_payload(uint64_t id, ordered_json data) {
  return reply_payload(id, std::move(data), "result");
}

ordered_json proxy_error_payload(uint64_t id, std::string_view text) {
  // The error text becomes the data member as a JSON string.
  return reply_payload(id, std::string(text), "error");
}

ordered_json proxy_event_payload(std::string_view event, ordered_json payload) {
  ordered_json p;
  p["event"] = std::string(event);
  p["payload"] = std::move(payload);
  p["type"] = "event";
  return p;
}

std::optional<RelayFrame> read_relay_frame(std::string_view text) {
  auto parsed = parse_json(text, kNetworkJson);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json& v = *parsed;
  RelayFrame frame;
  frame.relay = string_member(v, "relay");
  frame.client_id = string_member(v, "clientId");
  frame.channel = string_member(v, "channel");
  frame.challenge_id = string_member(v, "challengeId");
  // Moved rather than copied, because the parsed value is local and a payload may be large.
  if (auto it = v.find("payload"); it != v.end()) frame.payload = std::move(*it);
  return frame;
}

ProxyRequest read_proxy_request(json&& payload) {
  ProxyRequest r;
  r.type = string_member(payload, "type");
  r.cmd = string_member(payload, "cmd");
  // A non-object payload keeps every remaining member at its default, args included.
  if (!payload.is_object()) return r;
  // is_number_unsigned rejects negatives and fractions, so an id of -1 or 1.5 leaves 0, and the
  // reply then carries id 0.
  if (auto it = payload.find("id"); it != payload.end() && it->is_number_unsigned())
    r.id = it->get<uint64_t>();
  // Any type is taken here, so an explicit null replaces the {} default.
  if (auto it = payload.find("args"); it != payload.end()) r.args = std::move(*it);
  if (auto it = payload.find("event"); it != payload.end() && it->is_string())
    r.event = it->get<std::string>();
  return r;
}

std::optional<std::string> terminal_channel_id(std::string_view channel) {
  constexpr std::string_view kPrefix = "terminal:";
  if (!channel.starts_with(kPrefix)) return std::nullopt;
  // "terminal:" alone yields an empty id, not none.
  return std::string(channel.substr(kPrefix.size()));
}

std::optional<StreamListen> read_stream_listen(std::string_view event) {
  constexpr std::string_view kData = "pty-data-", kExit = "pty-exit-";
  // "pty-data-abc" gives {"abc", true} and "pty-exit-abc" gives {"abc", false}; any other event
  // gives none.
  if (event.starts_with(kData)) return StreamListen{std::string(event.substr(kData.size())), true};
  if (event.starts_with(kExit)) return StreamListen{std::string(event.substr(kExit.size())), false};
  return std::nullopt;
}

} // namespace mirevolt
