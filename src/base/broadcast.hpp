/*
 * Senders and receivers share one BroadcastCore through a shared_ptr, and every field of it is
 * read and written under its mutex. A send writes the ring slot picked by its sequence number and
 * then wakes waiting receivers through the condition variable and the registered wakers. Each
 * receiver keeps its own read position, so slow readers never hold up senders. Dropping the last
 * sender, or calling close(), marks the core closed.
 */
#pragma once
// Bounded broadcast channel: senders never wait; a receiver that falls more than
// `capacity` items behind learns how many it missed and goes on from the oldest held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mirevolt {

// Empty means nothing new while the stream is open; Closed means nothing new and the stream has
// ended.
enum class RecvStatus { Item, Lagged, Empty, Closed };

template <class T> struct RecvResult {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> item; // with Item
  uint64_t missed = 0;   // with Lagged
};

namespace detail {
template <class T> struct BroadcastCore {
  explicit BroadcastCore(size_t cap) : capacity(cap), ring(cap) {}
  std::mutex m;
  std::condition_variable cv;
  size_t capacity;
  std::vector<std::optional<T>> ring;
  // Count of items ever sent; item s sits in ring slot s % capacity until a later send overwrites
  // it.
  uint64_t next_seq = 0;
  size_t senders = 0;
  size_t receivers = 0;
  bool closed = false;
  uint64_t next_waker_id = 0;
  std::map<uint64_t, std::function<void()>> wakers;

  // Sequence of the oldest item still held: with capacity 4 and next_seq 10, the slots hold 6 to 9
  // and this gives 6.
  uint64_t oldest() const { return next_seq > capacity ? next_seq - capacity : 0; }

  // Copies the wakers under the lock and releases it before calling them, so a waker may take the
  // mutex itself, say through try_recv, without deadlock. The caller must not touch the core after
  // this returns.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    std::vector<std::function<void()>> to_call;
    to_call.reserve(wakers.size());
    for (auto& [id, w] : wakers)
      to_call.push_back(w);
    lock.unlock();
    cv.notify_all();
    for (auto& w : to_call)
      w();
  }
};
} // namespace detail

template <class T> class BroadcastReceiver;

template <class T> class BroadcastSender {
public:
  explicit BroadcastSender(size_t capacity)
      : core_(std::make_shared<detail::BroadcastCore<T>>(capacity)) {
    core_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : core_(o.core_) { add_sender(); }
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) {
      drop();
      core_ = o.core_;
      add_sender();
    }
    return *this;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : core_(std::move(o.core_)) {}
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // False (and the item is dropped) when nobody is subscribed.
  bool send(T item) {
    std::unique_lock lock(core_->m);
    // A receiver that subscribes later starts at next_seq, so an item sent while none is
    // subscribed could never be read.
    if (core_->receivers == 0 || core_->closed) return false;
    core_->ring[core_->next_seq % core_->capacity] = std::move(item);
    ++core_->next_seq;
    core_->wake_all(lock);
    return true;
  }

  BroadcastReceiver<T> subscribe() const;

  size_t receiver_count() const {
    std::lock_guard lock(core_->m);
    return core_->receivers;
  }

  // Ends the stream for every receiver once they have read what is held.
  void close() {
    std::unique_lock lock(core_->m);
    core_->closed = true;
    core_->wake_all(lock);
  }

private:
  void add_sender() {
    std::lock_guard lock(core_->m);
    ++core_->senders;
  }
  void drop() {
    if (!core_) return;
    std::unique_lock lock(core_->m);
    // A moved-from sender holds no core and returns above, so only live copies are counted; the
    // last one to go closes the stream.
    if (--core_->senders == 0) {
      core_->closed = true;
      core_->wake_all(lock);
    }
    core_.reset();
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T> class BroadcastReceiver {
public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)) {
    std::lock_guard lock(core_->m);
    ++core_->receivers;
    pos_ = core_->next_seq;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : core_(std::move(o.core_)), pos_(o.pos_), waker_id_(o.waker_id_) {
    o.waker_id_.reset();
  }
  ~BroadcastReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->m);
    --core_->receivers;
    if (waker_id_) core_->wakers.erase(*waker_id_);
  }

  RecvResult<T> try_recv() {
    std::lock_guard lock(core_->m);
    return take_locked();
  }

  // Waits up to `timeout` for an item, a lag report or the end.
  RecvResult<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(core_->m);
    core_->cv.wait_for(lock, timeout, [&] { return pos_ < core_->next_seq || core_->closed; });
    return take_locked();
  }

  RecvResult<T> recv() {
    std::unique_lock lock(core_->m);
    core_->cv.wait(lock, [&] { return pos_ < core_->next_seq || core_->closed; });
    return take_locked();
  }

  // Called (on the sender's thread, outside the lock) after each send and at close.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(core_->m);
    if (waker_id_) core_->wakers.erase(*waker_id_);
    // Ids come from a counter and are never reused, so erasing by id removes only this receiver's
    // waker.
    waker_id_ = core_->next_waker_id++;
    core_->wakers.emplace(*waker_id_, std::move(waker));
  }

private:
  RecvResult<T> take_locked() {
    RecvResult<T> r;
    uint64_t oldest = core_->oldest();
    // Lag is checked first, so a receiver that fell too far behind learns the count before it
    // reads on. With capacity 4, pos_ 3 and next_seq 10, missed is 3 and the next call yields item
    // 6.
    if (pos_ < oldest) {
      r.status = RecvStatus::Lagged;
      r.missed = oldest - pos_;
      pos_ = oldest;
      return r;
    }
    if (pos_ < core_->next_seq) {
      r.status = RecvStatus::Item;
      // Copied, not moved, since other receivers read the same slot.
      r.item = *core_->ring[pos_ % core_->capacity];
      ++pos_;
      return r;
    }
    // Closed is reported only once every held item has been read.
    r.status = core_->closed ? RecvStatus::Closed : RecvStatus::Empty;
    return r;
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  uint64_t pos_ = 0;
  std::optional<uint64_t> waker_id_;
};

template <class T> BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  return BroadcastReceiver<T>(core_);
}

} // namespace mirevolt
