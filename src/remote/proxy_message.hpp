#pragma once
// What a browser sends on the proxy socket, read strictly, and the reply frames.
#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// The largest message a proxy socket reads. The front end sends terminal input in pieces of
// 16 KiB and saves files as text; a message this size parses in far less than 64 MB (a long
// string takes about four times its size while it is read).
inline constexpr size_t kProxyMessageMax = 8u << 20;

struct ProxyMessage {
  uint64_t id = 0;
  std::string type; // "invoke", "listen", "unlisten"; other values are ignored
  std::string cmd;
  json args = json::object();
  std::optional<std::string> event;
};

// One object (keys in any order, others ignored, none twice) or the array of the five members
// in the order above; only white space may follow. None for anything else.
std::optional<ProxyMessage> read_proxy_message(std::string_view text);

// {"data":…,"id":…,"type":"result"} and {"data":"…","id":…,"type":"error"}.
std::string proxy_result_reply(uint64_t id, const json& data);
std::string proxy_error_reply(uint64_t id, std::string_view message);

inline constexpr std::string_view kProxyKickFrame =
    R"({"type":"event","event":"kicked","payload":{}})";

} // namespace mirevolt
