#pragma once
// The page's input in the order it was made. WebKit sends keys and mouse events to the page in
// queues of their own, each one event at a time: under a busy page a press can overtake the keys
// typed before it, and the keys typed after it can overtake the press. So a press waits until the
// page has seen every key sent before it, and what follows a press waits until the page has seen
// the press. Every wait is bounded in held events and in time: the page may take a second or more
// per key under floods, so a wait ends when the page has said nothing at all for a while, or has
// reported no input for much longer while it goes on talking.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace mirevolt::shell {

class InputOrder {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSilentAtMost{5000};
  static constexpr std::chrono::milliseconds kUnreportedAtMost{30000};
  static constexpr size_t kMaxHeld = 4096;
  // WebKit hands a key the page did not take back to the view once the page is done with it;
  // the page can lag behind the keyboard by hundreds of keys.
  static constexpr size_t kRememberedKeys = 2048;

  // A double or triple click comes as a press and then a multi-press: WebKit drops the press
  // when the multi-press is already queued behind it (as it is when both come from the display),
  // and sends both when they are handed over later.
  enum class Kind { KeyPress, KeyRelease, ButtonPress, MultiPress, Other };
  // A key is known again by its kind, time and hardware code.
  struct Event {
    Kind kind = Kind::Other;
    uint32_t time = 0;
    uint32_t code = 0;
    bool operator==(const Event&) const = default;
  };

  // An event for the page: true when it goes now (it counts as sent), false when the caller must
  // hold it, in order, until `take_ready`. WebKit's second pass of a key goes on, uncounted:
  // held, it would make WebKit pass the next real key up instead of to the page.
  bool pass(const Event& event, Clock::time_point now);
  // How many of the held events, oldest first, go to the page now; they count as sent.
  size_t take_ready(Clock::time_point now);
  void page_saw_key(Clock::time_point now);
  void page_saw_press(Clock::time_point now);
  // Any other message from the page: it is alive and its input is on its way.
  void page_spoke(Clock::time_point now);
  // A new document (or none): nothing sent before is waited for.
  void new_page();
  // When `take_ready` gives held events even without word from the page.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

private:
  bool is_second_pass(const Event& event) const;
  void count_sent(const Event& event);
  bool keys_in_flight() const { return keys_seen_ < keys_sent_; }
  bool presses_in_flight() const { return presses_seen_ < presses_sent_; }
  bool blocked() const;
  enum class Word { None, Spoke, Reported };
  void update_deadline(Clock::time_point now, Word word);

  uint64_t keys_sent_ = 0;
  uint64_t keys_seen_ = 0;
  uint64_t presses_sent_ = 0;
  uint64_t presses_seen_ = 0;
  std::deque<Event> held_;
  bool flushing_ = false;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point last_word_{};
  Clock::time_point last_report_{};
  std::array<Event, kRememberedKeys> sent_keys_{};
  size_t next_sent_key_ = 0;
};

} // namespace mirevolt::shell
