/*
 * Fans one terminal's output out to several viewers, all state guarded by one mutex. append copies
 * the bytes into each viewer's pending buffer. next hands out one item per call, in priority
 * order: lag or skip, then the snapshot, output, exit, and closed. sent reports bytes a viewer has
 * finished writing. A viewer holding more than the held limit counts as behind, and while any
 * viewer is behind the reader waits in wait_for_room or polls check_room. Past the hold limit a
 * behind viewer turns loose; past the stall limit it is dropped and later gets a reset plus the
 * replay. Wakers are gathered under the lock and called after it is released.
 */
#include "pty/feed.hpp"

#include <algorithm>
#include <vector>

namespace mirevolt {

// The current subscription leaves its feed before taking over o's. Moving o.feed_ empties it, so
// o's destructor leaves nothing.
FeedSubscription& FeedSubscription::operator=(FeedSubscription&& o) noexcept {
  if (this != &o) {
    if (feed_) feed_->leave(id_);
    feed_ = std::move(o.feed_);
    id_ = o.id_;
  }
  return *this;
}

FeedSubscription::~FeedSubscription() {
  if (feed_) feed_->leave(id_);
}

FeedItem FeedSubscription::next(size_t max_bytes) {
  return feed_->next(id_, max_bytes);
}

void FeedSubscription::sent(size_t n) {
  feed_->sent(id_, n);
}

void FeedSubscription::set_waker(std::function<void()> waker) {
  feed_->set_waker(id_, std::move(waker));
}

bool FeedSubscription::lagged() const {
  return feed_->lagged(id_);
}

FeedSubscription TerminalFeed::subscribe(bool wants_output) {
  std::lock_guard g(m_);
  uint64_t id = next_id_++;
  Viewer& v = viewers_[id];
  v.wants_output = wants_output;
  v.snapshot_due = wants_output;
  // A viewer that wants output first gets the replay so far as its snapshot, ahead of any pending
  // output.
  if (wants_output) v.snapshot = replay_.contents();
  // A viewer subscribing after end or close still receives the exit and closed items.
  v.exit_due = ended_;
  v.closed_due = closed_;
  v.progress = Clock::now();
  return FeedSubscription(shared_from_this(), id);
}

// Arming is one-shot: handing out the waker disarms it. next re-arms it when nothing is left to
// hand, so a busy viewer is not woken again for each append.
std::function<void()> TerminalFeed::wake_of(Viewer& v) {
  if (!v.armed || !v.waker) return {};
  v.armed = false;
  return v.waker;
}

std::function<void()> TerminalFeed::room_wake() {
  if (!room_wanted_) return {};
  room_wanted_ = false;
  return room_waker_;
}

std::function<void()> TerminalFeed::check_drained(Viewer& v) {
  // A loose viewer rejoins the flow once it holds nothing and has no skip pending.
  if (v.loose && v.held() == 0 && !v.skip_due) v.loose = false;
  // Hysteresis: a behind viewer counts as caught up only at half the held limit. For example, with
  // a held limit of 1000 it stops being behind at 500 or less.
  if (!v.behind_since || v.held() > limits_.held / 2) return {};
  v.behind_since.reset();
  --behind_;
  // Also when others are still behind: their hold limit may apply from now.
  room_.notify_all();
  return room_wake();
}

bool TerminalFeed::another_has_room(const Viewer& self) const {
  for (const auto& [id, v] : viewers_)
    if (&v != &self && v.wants_output && !v.lagged && !v.loose && !v.behind_since) return true;
  return false;
}

// A stalled viewer becomes lagged and its in-flight count is cleared. Otherwise it gets a skip.
// Either way, its next item is the reset followed by the replay.
std::function<void()> TerminalFeed::drop(Viewer& v, bool stalled) {
  if (v.behind_since) {
    v.behind_since.reset();
    --behind_;
  }
  if (stalled) {
    v.lagged = true;
    v.loose = false;
    v.skip_due = false;
    v.handed = 0;
  } else {
    v.skip_due = true;
  }
  v.snapshot_due = false;
  // Swapping with an empty string frees the buffers' memory, not just their contents.
  std::string().swap(v.snapshot);
  std::string().swap(v.pending);
  // Woken even while busy: a viewer stuck in a write learns that it lagged.
  v.armed = true;
  return wake_of(v);
}

void TerminalFeed::append(std::string_view bytes) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard g(m_);
    // After close, output is discarded, even from the replay.
    if (closed_) return;
    replay_.append(bytes);
    std::optional<Clock::time_point> now;
    for (auto& [id, v] : viewers_) {
      if (!v.wants_output || v.lagged) continue;
      if (v.loose) {
        // With a skip due, nothing is collected: the replay will cover it.
        if (!v.skip_due) v.pending.append(bytes);
        if (v.skip_due || v.held() > limits_.loose) {
          if (!now) now = Clock::now();
          // Busy with one write for the stall limit: dropped as a stalled viewer is.
          bool stalled = v.handed > 0 && *now - v.progress >= limits_.stall;
          // Over the loose limit, a viewer is dropped with a skip. Once a skip is already due,
          // only a stall drops it again, this time as lagged.
          if (stalled || !v.skip_due)
            if (auto w = drop(v, stalled)) wake.push_back(std::move(w));
          continue;
        }
      } else {
        v.pending.append(bytes);
        // behind_since is set once per episode and counted once in behind_.
        if (!v.behind_since && v.held() > limits_.held) {
          v.behind_since = Clock::now();
          ++behind_;
        }
      }
      if (auto w = wake_of(v)) wake.push_back(std::move(w));
    }
  }
  for (auto& w : wake)
    w();
}

std::optional<TerminalFeed::Clock::time_point>
TerminalFeed::room_or_deadline(std::unique_lock<std::mutex>& g, bool window_has_room) {
  // Loops because the wakers run unlocked and the state may change meanwhile. Returns no deadline
  // once nobody is behind or the feed is closed.
  while (!closed_ && behind_ > 0) {
    // Each viewer behind may hold the reader until its limit: the stall limit, or the hold
    // limit while someone else could take more.
    auto limit_of = [&](const Viewer& v) {
      if (window_has_room || another_has_room(v)) return std::min(limits_.hold, limits_.stall);
      return limits_.stall;
    };
    Clock::time_point deadline = Clock::time_point::max();
    for (auto& [id, v] : viewers_)
      if (v.behind_since) deadline = std::min(deadline, *v.behind_since + limit_of(v));
    // While no limit has passed, the caller waits until the earliest one.
    if (Clock::now() < deadline) return deadline;
    std::vector<std::function<void()>> wake;
    Clock::time_point now = Clock::now();
    std::vector<Viewer*> held_too_long;
    for (auto& [id, v] : viewers_)
      if (v.behind_since && now - *v.behind_since >= limit_of(v)) held_too_long.push_back(&v);
    for (Viewer* v : held_too_long) {
      // For example, with a hold limit of 2s and a stall limit of 10s: a viewer behind for 3s
      // while another has room turns loose, and one behind for 10s is dropped.
      if (now - *v->behind_since >= limits_.stall) {
        // Stalled: what it held goes, and it no longer holds the reader.
        if (auto w = drop(*v, true)) wake.push_back(std::move(w));
      } else {
        // Slower than another viewer: it keeps what it holds, out of the flow.
        v->behind_since.reset();
        --behind_;
        v->loose = true;
      }
    }
    g.unlock();
    for (auto& w : wake)
      w();
    g.lock();
  }
  return std::nullopt;
}

void TerminalFeed::wait_for_room(bool window_has_room) {
  std::unique_lock g(m_);
  // Each wait ends at the deadline or on a notify from check_drained, leave or close, and the
  // state is then checked again.
  while (auto deadline = room_or_deadline(g, window_has_room))
    room_.wait_until(g, *deadline);
}

std::optional<TerminalFeed::Clock::time_point> TerminalFeed::check_room(bool window_has_room) {
  std::unique_lock g(m_);
  auto deadline = room_or_deadline(g, window_has_room);
  // Records whether room_waker_ should be called when room appears; room_wake clears this.
  room_wanted_ = deadline.has_value();
  return deadline;
}

void TerminalFeed::set_room_waker(std::function<void()> waker) {
  std::lock_guard g(m_);
  room_waker_ = std::move(waker);
}

void TerminalFeed::end() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard g(m_);
    if (ended_) return;
    ended_ = true;
    for (auto& [id, v] : viewers_) {
      v.exit_due = true;
      if (auto w = wake_of(v)) wake.push_back(std::move(w));
    }
  }
  for (auto& w : wake)
    w();
}

// Unlike end, close also stops all flow control and rejects further output.
void TerminalFeed::close() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard g(m_);
    if (closed_) return;
    closed_ = true;
    ended_ = true;
    for (auto& [id, v] : viewers_) {
      v.exit_due = true; // the kill's own exit, even after the output's
      v.closed_due = true;
      v.behind_since.reset();
      v.loose = false;
      if (auto w = wake_of(v)) wake.push_back(std::move(w));
    }
    // With no viewer behind, any wait_for_room returns.
    behind_ = 0;
    room_wanted_ = false;
    // The room waker is moved out, so it runs at most this once.
    if (room_waker_) wake.push_back(std::move(room_waker_));
  }
  room_.notify_all();
  for (auto& w : wake)
    w();
}

FeedItem TerminalFeed::next(uint64_t id, size_t max_bytes) {
  std::unique_lock g(m_);
  auto it = viewers_.find(id);
  if (it == viewers_.end()) return {FeedItem::Kind::Closed, {}};
  Viewer& v = it->second;
  FeedItem item;
  v.progress = Clock::now();
  // The reset clears the viewer's screen before the replay redraws it from the start.
  if (v.lagged || v.skip_due) {
    item.kind = v.lagged ? FeedItem::Kind::Lag : FeedItem::Kind::Skip;
    v.lagged = false;
    v.skip_due = false;
    std::string replay = replay_.contents();
    item.bytes.reserve(kTerminalReset.size() + replay.size());
    item.bytes.append(kTerminalReset).append(replay);
  } else if (v.snapshot_due) {
    v.snapshot_due = false;
    item.kind = FeedItem::Kind::Snapshot;
    item.bytes.swap(v.snapshot);
  } else if (!v.pending.empty()) {
    item.kind = FeedItem::Kind::Output;
    // Output larger than max_bytes is split; the rest stays pending for the next call.
    if (v.pending.size() <= max_bytes) {
      item.bytes.swap(v.pending);
    } else {
      item.bytes.assign(v.pending, 0, max_bytes);
      v.pending.erase(0, max_bytes);
    }
  } else if (v.exit_due) {
    v.exit_due = false;
    item.kind = FeedItem::Kind::Exit;
  } else if (v.closed_due) {
    item.kind = FeedItem::Kind::Closed;
  } else {
    // Nothing to hand out: the viewer is armed for the next append and may have drained enough to
    // release the reader.
    v.armed = true;
    if (auto room = check_drained(v)) {
      g.unlock();
      room();
    }
    return item;
  }
  // handed counts bytes given out but not yet reported by sent; a value above zero means a write
  // is in progress.
  v.handed += item.bytes.size();
  return item;
}

void TerminalFeed::sent(uint64_t id, size_t n) {
  std::function<void()> room;
  {
    std::lock_guard g(m_);
    auto it = viewers_.find(id);
    if (it == viewers_.end()) return;
    Viewer& v = it->second;
    // Clamped, so a report larger than what was handed leaves zero instead of wrapping.
    v.handed -= std::min(n, v.handed);
    v.progress = Clock::now();
    room = check_drained(v);
  }
  if (room) room();
}

void TerminalFeed::set_waker(uint64_t id, std::function<void()> waker) {
  std::lock_guard g(m_);
  auto it = viewers_.find(id);
  if (it == viewers_.end()) return;
  it->second.waker = std::move(waker);
  it->second.armed = true;
}

bool TerminalFeed::lagged(uint64_t id) const {
  std::lock_guard g(m_);
  auto it = viewers_.find(id);
  return it != viewers_.end() && it->second.lagged;
}

void TerminalFeed::leave(uint64_t id) {
  std::function<void()> drop; // destroyed outside the lock: it may own its viewer's session
  std::function<void()> room;
  {
    std::lock_guard g(m_);
    auto it = viewers_.find(id);
    if (it == viewers_.end()) return;
    // When the last behind viewer leaves, the reader is released.
    if (it->second.behind_since && --behind_ == 0) {
      room_.notify_all();
      room = room_wake();
    }
    drop = std::move(it->second.waker);
    viewers_.erase(it);
  }
  if (room) room();
}

std::string TerminalFeed::replay() const {
  std::lock_guard g(m_);
  return replay_.contents();
}

bool TerminalFeed::ended() const {
  std::lock_guard g(m_);
  return ended_;
}

size_t TerminalFeed::viewers() const {
  std::lock_guard g(m_);
  return viewers_.size();
}

bool TerminalFeed::paused() const {
  std::lock_guard g(m_);
  // True while any viewer is behind, that is, while the reader should wait.
  return behind_ > 0;
}

} // namespace mirevolt
