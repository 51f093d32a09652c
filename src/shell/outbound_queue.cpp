#include "shell/outbound_queue.hpp"

namespace mirevolt::shell {

bool OutboundQueue::push(std::string message) {
  std::lock_guard g(m_);
  items_.push_back(std::move(message));
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

std::vector<std::string> OutboundQueue::take(size_t max) {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  while (!items_.empty() && out.size() < max) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  if (items_.empty()) scheduled_ = false;
  return out;
}

std::string answer_message(uint64_t id, const Answer& answer) {
  if (!answer.is_ok()) return error_message(id, answer.error);
  ordered_json m;
  m["type"] = "answer";
  m["id"] = id;
  m["ok"] = true;
  m["value"] = answer.value;
  return dump_json(m);
}

std::string error_message(uint64_t id, std::string_view error) {
  ordered_json m;
  m["type"] = "answer";
  m["id"] = id;
  m["ok"] = false;
  m["error"] = std::string(error);
  return dump_json(m);
}

std::string event_message(std::string_view event, const json& payload) {
  json m;
  m["type"] = "event";
  m["event"] = std::string(event);
  m["payload"] = payload;
  return dump_json(m);
}

std::string batch_text(const std::vector<std::string>& messages) {
  std::string out = "[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += messages[i];
  }
  out += ']';
  return out;
}

} // namespace mirevolt::shell
