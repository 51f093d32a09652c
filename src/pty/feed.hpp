#pragma once
// A terminal's output as its viewers take it: the replay buffer first, then live output, the
// exit, and the end of the terminal's record. Each viewer's unsent output is bounded in bytes:
// the reader pauses while a viewer holds more than the bound and resumes once that viewer has
// drained half of it. A viewer never holds the reader for long while another viewer (or the
// window) could take more: past the hold limit it leaves the flow, keeps up to a larger bound
// without holding anyone, skips ahead (a terminal reset and the replay buffer) when it
// overruns that, and rejoins once it has sent all it holds. A viewer that makes no progress for
// the stall limit stops holding the reader too: what it held is dropped, and it starts again
// with a terminal reset and the replay buffer (the terminal socket cuts it off instead).
#include "pty/replay_ring.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr size_t kReplayBufferBytes = 262144;
// Unsent output one viewer may hold before the reader waits for it.
inline constexpr size_t kViewerHeldBytes = 1u << 20;
// Longest time one viewer may hold the reader back without draining half of its bound.
inline constexpr std::chrono::milliseconds kViewerStallLimit{5000};
// Longest a viewer may keep the reader waiting at a stretch while another viewer could take more.
inline constexpr std::chrono::milliseconds kViewerHoldLimit{250};
// Unsent output a viewer out of the flow may hold before it skips ahead.
inline constexpr size_t kViewerLooseBytes = 4u << 20;
// Output handed to a viewer per take.
inline constexpr size_t kFeedTakeBytes = 256u << 10;
// What a viewer that skipped output is sent before the replay buffer: a full terminal reset.
inline constexpr std::string_view kTerminalReset = "\x1b"
                                                   "c";

struct FeedLimits {
  size_t held = kViewerHeldBytes;
  std::chrono::milliseconds stall = kViewerStallLimit;
  size_t replay = kReplayBufferBytes;
  std::chrono::milliseconds hold = kViewerHoldLimit;
  size_t loose = kViewerLooseBytes;
};

struct FeedItem {
  // Lag: dropped after a stall. Skip: fell behind while out of the flow and skips ahead.
  enum class Kind { Empty, Snapshot, Output, Lag, Skip, Exit, Closed };
  Kind kind = Kind::Empty;
  // Raw output with Snapshot and Output; with Lag and Skip, the reset and then the replay buffer.
  std::string bytes;
};

class TerminalFeed;

// One viewer of one terminal: items come in order from `next`, the waker is called (on any
// thread, at most once per `next` that found nothing) when there is something to take. Leaves
// the feed when destroyed.
class FeedSubscription {
public:
  FeedSubscription(std::shared_ptr<TerminalFeed> feed, uint64_t id)
      : feed_(std::move(feed)), id_(id) {}
  FeedSubscription(FeedSubscription&& o) noexcept : feed_(std::move(o.feed_)), id_(o.id_) {}
  FeedSubscription& operator=(FeedSubscription&& o) noexcept;
  FeedSubscription(const FeedSubscription&) = delete;
  FeedSubscription& operator=(const FeedSubscription&) = delete;
  ~FeedSubscription();

  // The next item, at most `max_bytes` of output. What it hands out counts as held until
  // `sent` reports it written.
  FeedItem next(size_t max_bytes = kFeedTakeBytes);
  // `n` bytes handed out have reached the viewer's connection.
  void sent(size_t n);
  void set_waker(std::function<void()> waker);
  // Dropped from the flow: the next item is Lag. A viewer stuck in a write learns it here.
  bool lagged() const;

private:
  std::shared_ptr<TerminalFeed> feed_;
  uint64_t id_ = 0;
};

class TerminalFeed : public std::enable_shared_from_this<TerminalFeed> {
public:
  explicit TerminalFeed(FeedLimits limits = {}) : limits_(limits), replay_(limits.replay) {}

  // A viewer from now on: its first item is the snapshot of the replay buffer (a viewer of the
  // exit only gets no output at all), then what follows it with no gap and no overlap.
  FeedSubscription subscribe(bool wants_output);

  // Reader: one chunk of output, to the replay buffer and every viewer in the flow. Ignored
  // once the feed is closed.
  void append(std::string_view bytes);
  // Reader, before each read: waits while a viewer in the flow is over its bound, dropping
  // viewers that stay behind for the stall limit, or for the hold limit while another viewer
  // has room. `window_has_room`: the window takes output too and is not behind now.
  void wait_for_room(bool window_has_room = false);
  // The same without waiting, for a reader that does not block: nothing when there is room now,
  // else the time at which a limit ends the wait. The room waker is then called (on any thread,
  // once) when a viewer drains, leaves, or the feed closes.
  std::optional<std::chrono::steady_clock::time_point> check_room(bool window_has_room = false);
  void set_room_waker(std::function<void()> waker);
  // The output has ended: every viewer gets Exit after what it holds.
  void end();
  // The terminal left the terminal map: Exit (the kill's own), then Closed; the reader never
  // waits again and later output goes nowhere.
  void close();

  std::string replay() const;
  bool ended() const;
  size_t viewers() const;
  // Whether the reader would wait now.
  bool paused() const;

private:
  friend class FeedSubscription;
  using Clock = std::chrono::steady_clock;

  struct Viewer {
    bool wants_output = true;
    bool snapshot_due = true;
    std::string snapshot;       // the replay buffer as it was at the subscription
    std::string pending;        // output not yet taken
    size_t handed = 0;          // taken, not yet reported sent
    bool lagged = false;        // stalled: out of the flow until it takes its resync
    bool loose = false;         // out of the flow until it has sent all it holds
    bool skip_due = false;      // overran its bound out of the flow: its resync comes next
    Clock::time_point progress; // its last take or send, for the stall of a loose viewer
    bool exit_due = false;      // the exit follows what is pending
    bool closed_due = false;
    bool armed = true; // the last `next` found nothing: wake on the next change
    std::function<void()> waker;
    std::optional<Clock::time_point> behind_since; // over the bound, not yet drained to half

    size_t held() const { return snapshot.size() + pending.size() + handed; }
  };

  FeedItem next(uint64_t id, size_t max_bytes);
  void sent(uint64_t id, size_t n);
  void set_waker(uint64_t id, std::function<void()> waker);
  bool lagged(uint64_t id) const;
  void leave(uint64_t id);

  // With the lock held: the waker to call once it is released, when the viewer waits for one.
  std::function<void()> wake_of(Viewer& v);
  // With the lock held: a drop under half the bound releases the reader; a loose viewer that
  // has sent everything rejoins the flow. The room waker to call once the lock is released.
  std::function<void()> check_drained(Viewer& v);
  // With the lock held: the room waker, when a reader waits for room.
  std::function<void()> room_wake();
  // With `g` held (released while viewers' wakers run): applies the limits; nothing when there
  // is room, else when the next limit ends the wait.
  std::optional<Clock::time_point> room_or_deadline(std::unique_lock<std::mutex>& g,
                                                    bool window_has_room);
  // With the lock held: whether a viewer other than `self` in the flow has room.
  bool another_has_room(const Viewer& self) const;
  // With the lock held: drops what the viewer holds; `stalled` makes it lag, else it skips.
  std::function<void()> drop(Viewer& v, bool stalled);

  const FeedLimits limits_;
  mutable std::mutex m_;
  std::condition_variable room_;
  ReplayRing replay_;
  std::map<uint64_t, Viewer> viewers_;
  uint64_t next_id_ = 0;
  size_t behind_ = 0; // viewers with `behind_since`
  bool ended_ = false;
  bool closed_ = false;
  std::function<void()> room_waker_;
  bool room_wanted_ = false; // a reader that does not block waits for room
};

} // namespace mirevolt
