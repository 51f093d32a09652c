/*
 * Collects messages for the page from any thread under one mutex and hands them to the main thread
 * in batches. A push returns true only when it is the first since begin_drain, so callers schedule
 * one drain. A drain sends answers at once. take_events then builds a JSON array from ready events
 * and each terminal's share of its waiting output, and counts the batch in the full or quick lane
 * until batch_done. Event and output pushes share one sequence counter, which holds an event back
 * until output pushed before it has left.
 */
#include "shell/outbound_queue.hpp"

#include "base/base64.hpp"

#include <algorithm>

namespace mirevolt::shell {

void OutboundBatch::acknowledge() {
  // The list is moved out and cleared before any callback runs, so a second acknowledge runs
  // nothing again.
  auto all = std::move(taken);
  taken.clear();
  for (auto& f : all)
    if (f) f();
}

bool OutboundQueue::mark_scheduled() {
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

bool OutboundQueue::push_answer(std::string message) {
  std::lock_guard g(m_);
  answers_.push_back(std::move(message));
  return mark_scheduled();
}

bool OutboundQueue::push_event(std::string message, std::function<void()> taken) {
  std::lock_guard g(m_);
  // The total counts event text and output bytes alike; take_events compares it with max_bytes.
  waiting_bytes_ += message.size();
  events_.push_back(Event{std::move(message), next_seq_++, std::move(taken)});
  return mark_scheduled();
}

bool OutboundQueue::push_output(std::string event, std::string_view bytes,
                                std::function<void()> taken) {
  std::lock_guard g(m_);
  Output& out = outputs_[std::move(event)];
  // An empty push adds no chunk but still records a Push, so its callback runs once all earlier
  // bytes have left.
  if (!bytes.empty()) out.chunks.emplace_back(bytes);
  out.waiting_bytes += bytes.size();
  waiting_bytes_ += bytes.size();
  // end is the stream offset after this push: with 100 bytes already taken and 30 waiting
  // including these, end is 130, and the callback is released once taken_total reaches 130.
  out.pushes.push_back(Push{out.taken_total + out.waiting(), next_seq_++, std::move(taken)});
  return mark_scheduled();
}

namespace {

// A terminal's share of a batch is never cut finer than a read of its output.
constexpr size_t kLeastShareBytes = 4096;

void add_message(OutboundBatch& batch, std::string_view message) {
  // The text starts as "[", so a size above 1 means a message is already there and a comma is
  // needed.
  if (batch.text.size() > 1) batch.text += ',';
  batch.text += message;
}

} // namespace

std::string OutboundQueue::Output::take(size_t n) {
  std::string joined;
  joined.reserve(n);
  while (joined.size() < n) {
    std::string& first = chunks.front();
    // n must not exceed waiting_bytes: the loop reads chunks.front() without checking that chunks
    // remain.
    size_t part = std::min(first.size() - head, n - joined.size());
    joined.append(first, head, part);
    head += part;
    // A chunk is freed as soon as its last byte is taken.
    if (head == first.size()) {
      chunks.pop_front();
      head = 0;
    }
  }
  waiting_bytes -= n;
  return joined;
}

bool OutboundQueue::event_ready(const Event& event) const {
  for (const auto& [name, out] : outputs_)
    if (!out.pushes.empty() && out.pushes.front().seq < event.seq) return false;
  return true;
}

size_t OutboundQueue::append_ready_events(OutboundBatch& batch, size_t size, size_t max_bytes) {
  while (!events_.empty() && event_ready(events_.front()) &&
         (size == 0 || size + events_.front().text.size() < max_bytes)) {
    Event& e = events_.front();
    add_message(batch, e.text);
    size += e.text.size() + 1;
    waiting_bytes_ -= e.text.size();
    if (e.taken) batch.taken.push_back(std::move(e.taken));
    events_.pop_front();
  }
  return size;
}

void OutboundQueue::append_output(OutboundBatch& batch, const std::string& name, Output& out,
                                  size_t n) {
  if (n > 0) {
    // The payload is the base64 text of the output; it goes beside the JSON as a plain
    // string, so the page neither parses nor unescapes it.
    json m;
    m["type"] = "event";
    m["event"] = name;
    // The index the base64 string is about to get in batch.strings.
    m["payloadAt"] = batch.strings.size();
    add_message(batch, dump_json(m));
    batch.strings.push_back(base64_encode(out.take(n)));
    batch.outputs.push_back(name);
    out.taken_total += n;
    waiting_bytes_ -= n;
    // Records the batch number, so between terminals with equal bytes waiting the one served
    // longest ago goes first.
    out.last_served = batches_taken_;
    // While a batch holds its bytes, the terminal stays in the map and out of the quick lane,
    // until batch_done.
    ++out.batches_out;
  }
  // Pushes whose bytes have all been taken hand their callbacks to this batch; with n zero this
  // only releases pushes already covered.
  while (!out.pushes.empty() && out.pushes.front().end <= out.taken_total) {
    if (out.pushes.front().taken) batch.taken.push_back(std::move(out.pushes.front().taken));
    out.pushes.pop_front();
  }
}

size_t OutboundQueue::append_outputs(OutboundBatch& batch, size_t size, size_t max_bytes,
                                     bool quick_only) {
  std::vector<std::pair<const std::string*, Output*>> order;
  for (auto& [name, out] : outputs_) {
    if (out.waiting() == 0 && out.pushes.empty()) continue;
    // The quick lane takes only terminals with no batch out and between 1 byte and
    // kQuickOutputBytes waiting.
    if (quick_only &&
        (out.batches_out > 0 || out.waiting() == 0 || out.waiting() > kQuickOutputBytes))
      continue;
    order.emplace_back(&name, &out);
  }
  // Least waiting first, then the one served longest ago; each takes an even part of what is
  // left of the batch, so what a small one leaves goes to the larger ones.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second->waiting() != b.second->waiting())
      return a.second->waiting() < b.second->waiting();
    return a.second->last_served < b.second->last_served;
  });
  size_t left = order.size();
  for (auto [name, out] : order) {
    size_t room = size < max_bytes ? max_bytes - size : 0;
    // Example: 90000 bytes of room over 3 terminals gives the first up to 30000; if it takes 1000,
    // the next gets 89000 / 2 = 44500. The 4096 floor can make a batch exceed max_bytes.
    size_t share = std::max(room / left, kLeastShareBytes);
    --left;
    // Once the batch is full, the remaining terminals get zero bytes but still release pushes
    // already covered.
    size_t n = (room == 0 && size > 0) ? 0 : std::min({out->waiting(), share, kOutputJoinBytes});
    append_output(batch, *name, *out, n);
    size += n;
  }
  return size;
}

void OutboundQueue::forget_if_done(const std::string& name) {
  auto it = outputs_.find(name);
  if (it == outputs_.end()) return;
  const Output& out = it->second;
  if (out.waiting() == 0 && out.pushes.empty() && out.batches_out == 0) outputs_.erase(it);
}

void OutboundQueue::begin_drain() {
  std::lock_guard g(m_);
  // Cleared under the lock before anything is taken, so a racing push either lands in this drain
  // or schedules the next.
  scheduled_ = false;
}

std::optional<OutboundBatch> OutboundQueue::take_answers() {
  std::vector<std::string> answers;
  {
    std::lock_guard g(m_);
    if (answers_.empty()) return std::nullopt;
    // The swap empties the lane under the lock; the text is built after the lock is released.
    answers.swap(answers_);
  }
  return OutboundBatch{batch_text(answers), {}, {}, {}, false};
}

std::optional<OutboundBatch> OutboundQueue::take_events(size_t max_bytes, size_t max_in_flight) {
  std::lock_guard g(m_);
  // A pending push with no bytes still counts, because only a batch releases its callback.
  bool waiting = !events_.empty();
  for (const auto& [name, out] : outputs_)
    waiting = waiting || out.waiting() > 0 || !out.pushes.empty();
  if (!waiting) return std::nullopt;
  OutboundBatch batch;
  batch.text = "[";
  // With a batch out, a partial one waits to fill up: the completion comes anyway, and the
  // page then gets fewer, fuller batches. A quiet terminal's output does not wait for that.
  if (in_flight_ < max_in_flight && (in_flight_ == 0 || waiting_bytes_ >= max_bytes)) {
    ++batches_taken_;
    // Events are appended before and after the outputs; the second pass takes events that the
    // output just taken has made ready.
    size_t size = append_ready_events(batch, 0, max_bytes);
    size = append_outputs(batch, size, max_bytes, false);
    append_ready_events(batch, size, max_bytes);
    ++in_flight_;
  } else {
    // The quick lane has its own cap and count, so it never takes a slot of the full lane.
    if (quick_in_flight_ >= kQuickBatchesInFlight) return std::nullopt;
    ++batches_taken_;
    append_outputs(batch, 0, max_bytes, true);
    // When no terminal qualifies, nothing is returned, though batches_taken_ has already advanced.
    if (batch.outputs.empty()) return std::nullopt;
    batch.quick = true;
    ++quick_in_flight_;
  }
  batch.text += ']';
  // Terminals with nothing waiting, no push pending and no batch out leave the map.
  std::erase_if(outputs_, [](const auto& entry) {
    const Output& out = entry.second;
    return out.waiting() == 0 && out.pushes.empty() && out.batches_out == 0;
  });
  return batch;
}

void OutboundQueue::batch_done(const OutboundBatch& batch) {
  std::lock_guard g(m_);
  // batch.quick selects which lane's count drops; a count already at zero stays there.
  size_t& lane = batch.quick ? quick_in_flight_ : in_flight_;
  if (lane > 0) --lane;
  for (const auto& name : batch.outputs) {
    auto it = outputs_.find(name);
    if (it != outputs_.end() && it->second.batches_out > 0) --it->second.batches_out;
    forget_if_done(name);
  }
}

size_t OutboundQueue::in_flight() const {
  std::lock_guard g(m_);
  return in_flight_ + quick_in_flight_;
}

size_t OutboundQueue::waiting_events() const {
  std::lock_guard g(m_);
  size_t n = events_.size();
  for (const auto& [name, out] : outputs_)
    if (out.waiting() > 0) ++n;
  return n;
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

// An empty list gives "[]".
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
