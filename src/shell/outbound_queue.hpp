#pragma once
// What the shell sends to the page. Answers have their own lane and never wait behind
// events. Events go out in batches of bounded size, with at most a few batches in flight at a
// time. Each terminal's output waits in a queue of its own and every terminal with output
// waiting has its share of each batch, the ones with least waiting first, so a quiet
// terminal's output never waits behind another's flood; a terminal's bytes keep their order.
// Other events keep their order among themselves, and each follows every terminal's output
// pushed before it. Any thread pushes; the main thread drains.
#include "app/dispatcher.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  // The output events whose bytes the batch holds, and whether it went in the quick lane.
  std::vector<std::string> outputs;
  bool quick = false;
  // Runs every `taken` once.
  void acknowledge();
};

// At most this many bytes of one terminal's output go in one message.
inline constexpr size_t kOutputJoinBytes = 256u << 10;
// A terminal with no batch under way and at most this much waiting (an echo, a prompt, a
// redraw after a key) does not wait for a full batch or a free slot: it goes in the quick
// lane, which has its own few batches in flight.
inline constexpr size_t kQuickOutputBytes = 16u << 10;
inline constexpr size_t kQuickBatchesInFlight = 2;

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
  // The next events, about `max_bytes` of text and output but at least one message, when
  // fewer than `max_in_flight` batches are out and, unless none is out, a full batch is
  // waiting. Otherwise the quick lane's next batch, when a quiet terminal has output waiting.
  // The batch counts as in flight until `batch_done`.
  std::optional<OutboundBatch> take_events(size_t max_bytes, size_t max_in_flight);
  void batch_done(const OutboundBatch& batch);

  // Batches in flight, both lanes.
  size_t in_flight() const;
  // Events, and terminals with output, waiting and not yet in a batch.
  size_t waiting_events() const;

private:
  struct Event {
    std::string text;
    uint64_t seq = 0;
    std::function<void()> taken;
  };
  // One push of a terminal's output: it is taken once the bytes up to `end` are.
  struct Push {
    uint64_t end = 0;
    uint64_t seq = 0;
    std::function<void()> taken;
  };
  struct Output {
    // Waiting output as pushed, from `head` of the first chunk on: a flood holds only what
    // waits, never a grown buffer that outlives it.
    std::deque<std::string> chunks;
    size_t head = 0;
    size_t waiting_bytes = 0;
    uint64_t taken_total = 0;
    std::deque<Push> pushes;
    size_t batches_out = 0;
    uint64_t last_served = 0;
    size_t waiting() const { return waiting_bytes; }
    // Removes and returns the first `n` waiting bytes.
    std::string take(size_t n);
  };
  bool mark_scheduled();
  bool event_ready(const Event& event) const;
  size_t append_ready_events(OutboundBatch& batch, size_t size, size_t max_bytes);
  void append_output(OutboundBatch& batch, const std::string& name, Output& out, size_t n);
  size_t append_outputs(OutboundBatch& batch, size_t size, size_t max_bytes, bool quick_only);
  void forget_if_done(const std::string& name);

  mutable std::mutex m_;
  std::vector<std::string> answers_;
  std::deque<Event> events_;
  std::map<std::string, Output> outputs_;
  uint64_t next_seq_ = 1;
  uint64_t batches_taken_ = 0;
  size_t waiting_bytes_ = 0;
  size_t in_flight_ = 0;
  size_t quick_in_flight_ = 0;
  bool scheduled_ = false;
};

// Messages as the bridge script reads them.
std::string answer_message(uint64_t id, const Answer& answer);
std::string error_message(uint64_t id, std::string_view error);
std::string event_message(std::string_view event, const json& payload);
// A JSON array of already serialised messages.
std::string batch_text(const std::vector<std::string>& messages);

} // namespace mirevolt::shell
