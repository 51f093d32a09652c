/*
 * Reads a browser's proxy message, given as a JSON object or a five-element array, into a
 * `ProxyMessage` through `from_members`, which checks each member's type. Also formats the result
 * and error replies.
 */
#include "remote/proxy_message.hpp"

namespace mirevolt {
namespace {

// An absent or null id leaves `out` at its default of 0. A negative, fractional or non-numeric id
// rejects the whole message.
bool read_id(const json& v, uint64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

// Null leaves `out` empty, and any non-string rejects the message.
bool read_text(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

std::optional<ProxyMessage> from_members(const json* id, const json* type, const json* cmd,
                                         json* args, const json* event) {
  ProxyMessage m;
  if (!type || !type->is_string()) return std::nullopt;
  m.type = type->get<std::string>();
  if (id && !read_id(*id, m.id)) return std::nullopt;
  std::optional<std::string> command;
  if (cmd && !read_text(*cmd, command)) return std::nullopt;
  // An absent or null `cmd` becomes the empty string.
  m.cmd = command.value_or("");
  // `args` may be any non-null JSON value and is moved out of the parsed document. Null keeps the
  // default empty object.
  if (args && !args->is_null()) m.args = std::move(*args);
  if (event && !read_text(*event, m.event)) return std::nullopt;
  return m;
}

} // namespace

std::optional<ProxyMessage> read_proxy_message(std::string_view text) {
  auto parsed = parse_json(text, kStrictNetworkJson);
  if (!parsed) return std::nullopt;
  json& v = *parsed;
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    return from_members(&v[0], &v[1], &v[2], &v[3], &v[4]);
  }
  if (!v.is_object()) return std::nullopt;
  auto member = [&](const char* key) -> json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  return from_members(member("id"), member("type"), member("cmd"), member("args"), member("event"));
}

std::string proxy_result_reply(uint64_t id, const json& data) {
  return dump_json(json{{"data", data}, {"id", id}, {"type", "result"}});
}

std::string proxy_error_reply(uint64_t id, std::string_view message) {
  return dump_json(json{{"data", std::string(message)}, {"id", id}, {"type", "error"}});
}

} // namespace mirevolt
