#pragma once
// The one queue that carries answers and events to the page, in order. Any thread pushes;
// the main thread drains it in batches.
#include "app/dispatcher.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt::shell {

class OutboundQueue {
public:
  // True when the queue was idle: the caller schedules one drain on the main thread.
  bool push(std::string message);
  // Up to `max` messages in arrival order. When none are left the queue turns idle, so the
  // next push schedules a new drain.
  std::vector<std::string> take(size_t max);

private:
  std::mutex m_;
  std::deque<std::string> items_;
  bool scheduled_ = false;
};

// Messages as the bridge script reads them.
std::string answer_message(uint64_t id, const Answer& answer);
std::string error_message(uint64_t id, std::string_view error);
std::string event_message(std::string_view event, const json& payload);
// A JSON array of already serialised messages.
std::string batch_text(const std::vector<std::string>& messages);

} // namespace mirevolt::shell
