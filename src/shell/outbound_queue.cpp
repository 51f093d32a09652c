#include "shell/outbound_queue.hpp"

#include "base/base64.hpp"

namespace mirevolt::shell {

void OutboundBatch::acknowledge() {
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
  events_bytes_ += message.size();
  Event e;
  e.text = std::move(message);
  if (taken) e.taken.push_back(std::move(taken));
  events_.push_back(std::move(e));
  return mark_scheduled();
}

bool OutboundQueue::push_output(std::string event, std::string_view bytes,
                                std::function<void()> taken) {
  std::lock_guard g(m_);
  events_bytes_ += bytes.size();
  if (events_.empty() || events_.back().name != event ||
      events_.back().output.size() + bytes.size() > kOutputJoinBytes) {
    Event e;
    e.name = std::move(event);
    events_.push_back(std::move(e));
  }
  Event& last = events_.back();
  last.output.append(bytes);
  if (taken) last.taken.push_back(std::move(taken));
  return mark_scheduled();
}

void OutboundQueue::append(OutboundBatch& batch, Event& event) {
  auto add = [&batch](std::string_view message) {
    if (batch.text.size() > 1) batch.text += ',';
    batch.text += message;
  };
  if (event.name.empty()) {
    add(event.text);
  } else {
    // The payload is the base64 text of the output; it goes beside the JSON as a plain
    // string, so the page neither parses nor unescapes it.
    json m;
    m["type"] = "event";
    m["event"] = event.name;
    m["payloadAt"] = batch.strings.size();
    add(dump_json(m));
    batch.strings.push_back(base64_encode(event.output));
  }
  for (auto& f : event.taken)
    batch.taken.push_back(std::move(f));
}

void OutboundQueue::begin_drain() {
  std::lock_guard g(m_);
  scheduled_ = false;
}

std::optional<OutboundBatch> OutboundQueue::take_answers() {
  std::vector<std::string> answers;
  {
    std::lock_guard g(m_);
    if (answers_.empty()) return std::nullopt;
    answers.swap(answers_);
  }
  return OutboundBatch{batch_text(answers), {}};
}

std::optional<OutboundBatch> OutboundQueue::take_events(size_t max_bytes, size_t max_in_flight) {
  std::lock_guard g(m_);
  if (events_.empty() || in_flight_ >= max_in_flight) return std::nullopt;
  // With a batch out, a partial one waits to fill up: the completion comes anyway, and the
  // page then gets fewer, fuller batches.
  if (in_flight_ > 0 && events_bytes_ < max_bytes) return std::nullopt;
  OutboundBatch batch;
  batch.text = "[";
  size_t size = 0;
  while (!events_.empty() && (size == 0 || size + events_.front().size() < max_bytes)) {
    size_t n = events_.front().size();
    append(batch, events_.front());
    size += n + 1;
    events_bytes_ -= n;
    events_.pop_front();
  }
  batch.text += ']';
  ++in_flight_;
  return batch;
}

void OutboundQueue::batch_done() {
  std::lock_guard g(m_);
  if (in_flight_ > 0) --in_flight_;
}

size_t OutboundQueue::in_flight() const {
  std::lock_guard g(m_);
  return in_flight_;
}

size_t OutboundQueue::waiting_events() const {
  std::lock_guard g(m_);
  return events_.size();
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
