#include "app/state.hpp"

namespace mirevolt {

std::string remote_event_text(std::string_view event, const json& payload) {
  // Keys in this order: event, payload, type.
  ordered_json msg;
  msg["event"] = event;
  msg["payload"] = payload;
  msg["type"] = "event";
  return dump_json(msg);
}

} // namespace mirevolt
