#pragma once
// What the shell sends to the page. Answers have their own lane and never wait behind
// events; events go out in arrival order, in batches of bounded size, with at most a few
// batches in flight at a time. Any thread pushes; the main thread drains.
#include "app/dispatcher.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt::shell {

// Serialised messages as one JSON array, and what to run once the page has taken them.
// Terminal output travels beside the JSON as base64 strings, each the payload of the message
// that names its index.
struct OutboundBatch {
  std::string text;
  std::vector<std::string> strings;
  std::vector<std::function<void()>> taken;
  // Runs every `taken` once.
  void acknowledge();
};

// A terminal's output waiting in the queue is joined with the output that follows it, up to
// this many bytes, so a flooding terminal reaches the page in few, large deliveries.
inline constexpr size_t kOutputJoinBytes = 256u << 10;

class OutboundQueue {
public:
  // True when no drain was pending: the caller schedules one on the main thread.
  bool push_answer(std::string message);
  // `taken`, when given, runs once the page has taken the event (or it was given up).
  bool push_event(std::string message, std::function<void()> taken = {});
  // A terminal's raw output under the event name `event`. In the batch it is the message
  // `{"type":"event","event":…,"payloadAt":<index>}`, its payload the base64 text at that
  // index of the batch's strings.
  bool push_output(std::string event, std::string_view bytes, std::function<void()> taken = {});

  // Main thread, first in a drain: pushes from now on schedule the next drain.
  void begin_drain();
  // Every answer waiting, as one batch; none when there is none.
  std::optional<OutboundBatch> take_answers();
  // The next events, about `max_bytes` of text but at least one message, when fewer than
  // `max_in_flight` batches are out and, unless none is out, a full batch is waiting; the
  // batch then counts as in flight until `batch_done`.
  std::optional<OutboundBatch> take_events(size_t max_bytes, size_t max_in_flight);
  void batch_done();

  size_t in_flight() const;
  // Events waiting and not yet in a batch.
  size_t waiting_events() const;

private:
  struct Event {
    std::string text;   // a serialised message, or
    std::string output; // a terminal's raw output, for the event
    std::string name;
    std::vector<std::function<void()>> taken;
    size_t size() const { return name.empty() ? text.size() : output.size(); }
  };
  bool mark_scheduled();
  static void append(OutboundBatch& batch, Event& event);

  mutable std::mutex m_;
  std::vector<std::string> answers_;
  std::deque<Event> events_;
  size_t events_bytes_ = 0;
  size_t in_flight_ = 0;
  bool scheduled_ = false;
};

// Messages as the bridge script reads them.
std::string answer_message(uint64_t id, const Answer& answer);
std::string error_message(uint64_t id, std::string_view error);
std::string event_message(std::string_view event, const json& payload);
// A JSON array of already serialised messages.
std::string batch_text(const std::vector<std::string>& messages);

} // namespace mirevolt::shell
