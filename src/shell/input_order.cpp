#include "shell/input_order.hpp"

#include <algorithm>

namespace mirevolt::shell {

namespace {

bool is_key(const InputOrder::Event& event) {
  return event.kind == InputOrder::Kind::KeyPress || event.kind == InputOrder::Kind::KeyRelease;
}

bool is_press(const InputOrder::Event& event) {
  return event.kind == InputOrder::Kind::ButtonPress;
}

} // namespace

bool InputOrder::is_second_pass(const Event& event) const {
  // Events made up without a time cannot be told apart.
  if (!is_key(event) || event.time == 0) return false;
  return std::find(sent_keys_.begin(), sent_keys_.end(), event) != sent_keys_.end();
}

void InputOrder::count_sent(const Event& event) {
  if (is_key(event)) {
    if (event.kind == Kind::KeyPress) ++keys_sent_;
    sent_keys_[next_sent_key_] = event;
    next_sent_key_ = (next_sent_key_ + 1) % sent_keys_.size();
  }
  if (is_press(event) || event.kind == Kind::MultiPress) ++presses_sent_;
}

// Anything waits behind a press the page has not seen; a press waits behind unseen keys.
bool InputOrder::blocked() const {
  if (presses_in_flight()) return true;
  return !held_.empty() && is_press(held_.front()) && keys_in_flight();
}

void InputOrder::update_deadline(Clock::time_point now, Word word) {
  if (!blocked()) {
    deadline_.reset();
    return;
  }
  if (!deadline_ || word == Word::Reported) last_report_ = now;
  if (!deadline_ || word != Word::None) last_word_ = now;
  deadline_ = std::min(last_word_ + kSilentAtMost, last_report_ + kUnreportedAtMost);
}

bool InputOrder::pass(const Event& event, Clock::time_point now) {
  if (is_second_pass(event)) return true;
  // Right behind its press, which the page reports as the one mousedown of both.
  if (event.kind == Kind::MultiPress && held_.empty()) return true;
  bool must_wait = !held_.empty() || presses_in_flight() || (is_press(event) && keys_in_flight());
  if (!must_wait) {
    count_sent(event);
    update_deadline(now, Word::None);
    return true;
  }
  held_.push_back(event);
  // Past the bound the order gives way: everything held goes.
  if (held_.size() >= kMaxHeld) flushing_ = true;
  update_deadline(now, Word::None);
  return false;
}

size_t InputOrder::take_ready(Clock::time_point now) {
  if (deadline_ && now >= *deadline_) new_page();
  size_t ready = 0;
  // A multi-press goes with the press before it.
  while (!held_.empty() && (flushing_ || !blocked() || held_.front().kind == Kind::MultiPress)) {
    count_sent(held_.front());
    held_.pop_front();
    ++ready;
  }
  if (flushing_) {
    flushing_ = false;
    new_page();
  }
  update_deadline(now, Word::None);
  return ready;
}

void InputOrder::page_saw_key(Clock::time_point now) {
  if (keys_in_flight()) ++keys_seen_;
  update_deadline(now, Word::Reported);
}

void InputOrder::page_saw_press(Clock::time_point now) {
  if (presses_in_flight()) ++presses_seen_;
  update_deadline(now, Word::Reported);
}

void InputOrder::page_spoke(Clock::time_point now) {
  update_deadline(now, Word::Spoke);
}

void InputOrder::new_page() {
  keys_seen_ = keys_sent_;
  presses_seen_ = presses_sent_;
  deadline_.reset();
}

} // namespace mirevolt::shell
