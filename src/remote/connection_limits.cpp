/*
 * Keeps per-connection records and counts under one mutex, so admitting connections respects the
 * caps from connection_caps_for. A ConnectionSlot's id leads back into these records. Its calls
 * move a connection between idle, sending and logged in, and its destructor forgets it. Idle
 * pending ids sit in ordered sets, both overall and per address, so the lowest id, which is the
 * oldest, is evicted first.
 */
#include "remote/connection_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace mirevolt {

ConnectionCaps connection_caps_for(uint64_t open_files) {
  ConnectionCaps defaults;
  ConnectionCaps caps;
  // Example: 1024 descriptors give total 256, per_address 128, pending 64, pending_per_address 16.
  // 40 descriptors give total 10, which is raised to 16, then 8, 4 and 2.
  caps.total = std::clamp<uint64_t>(open_files / 4, 16, defaults.total);
  caps.per_address = std::max<size_t>(caps.total / 2, 8);
  caps.pending = std::max<size_t>(caps.total / 4, 4);
  caps.pending_per_address = std::max<size_t>(caps.pending / 4, 2);
  return caps;
}

uint64_t open_files_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return rl.rlim_cur;
}

ConnectionSlot::~ConnectionSlot() {
  limits_->release(id_);
}

void ConnectionSlot::logged_in() {
  limits_->mark_logged_in(id_);
}

void ConnectionSlot::sending(bool now_sending) {
  limits_->mark_sending(id_, now_sending);
}

void ConnectionLimits::set_stage(uint64_t id, Entry& entry, Stage stage) {
  // Leaving pending happens only once: after logged_in, the early return stops a second decrement.
  if (entry.stage == stage) return;
  PerAddress& per = addresses_[entry.address];
  if (entry.stage == Stage::idle) {
    idle_.erase(id);
    per.idle.erase(id);
  }
  if (stage == Stage::idle) {
    idle_.insert(id);
    per.idle.insert(id);
  }
  if (stage == Stage::logged_in) {
    --pending_;
    --per.pending;
    entry.evict = nullptr;
  }
  entry.stage = stage;
}

ConnectionLimits::Evict ConnectionLimits::take(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  Evict evict = std::move(it->second.evict);
  // Moving through logged_in clears the id from the idle sets and, if it was still pending, from
  // the pending counts. An id not found, such as one already evicted, changes nothing.
  set_stage(id, it->second, Stage::logged_in);
  if (auto a = addresses_.find(it->second.address); a != addresses_.end() && --a->second.total == 0)
    addresses_.erase(a);
  entries_.erase(it);
  return evict;
}

std::optional<ConnectionTicket> ConnectionLimits::admit(const std::string& address, Evict evict,
                                                        bool sending) {
  Evict evicted;
  std::optional<ConnectionTicket> ticket;
  {
    std::lock_guard g(m_);
    // Only a connection that has sent nothing makes way; when every candidate is sending its
    // request, the newcomer is the one turned away.
    auto make_way = [&](const std::set<uint64_t>& idle) {
      if (idle.empty()) return false;
      evicted = take(*idle.begin());
      return true;
    };
    auto a = addresses_.find(address);
    bool room = true;
    if (a != addresses_.end() && a->second.pending >= caps_.pending_per_address)
      room = make_way(a->second.idle);
    else if (pending_ >= caps_.pending)
      room = make_way(idle_);
    // The lookup is repeated because an eviction may have erased this address's record.
    a = addresses_.find(address);
    size_t from_address = a == addresses_.end() ? 0 : a->second.total;
    if (room && entries_.size() < caps_.total && from_address < caps_.per_address) {
      uint64_t id = next_++;
      entries_.emplace(id,
                       Entry{address, sending ? Stage::sending : Stage::idle, std::move(evict)});
      PerAddress& per = addresses_[address];
      ++per.total;
      ++per.pending;
      ++pending_;
      if (!sending) {
        per.idle.insert(id);
        idle_.insert(id);
      }
      // shared_from_this requires these limits to be owned by a shared pointer.
      ticket = std::make_shared<ConnectionSlot>(shared_from_this(), id);
    }
  }
  // The eviction runs after the lock is released, so a callback that reaches back into these
  // limits does not wait on the held mutex.
  if (evicted) evicted();
  return ticket;
}

void ConnectionLimits::mark_logged_in(uint64_t id) {
  std::lock_guard g(m_);
  if (auto it = entries_.find(id); it != entries_.end())
    set_stage(id, it->second, Stage::logged_in);
}

void ConnectionLimits::mark_sending(uint64_t id, bool now_sending) {
  std::lock_guard g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.stage == Stage::logged_in) return;
  set_stage(id, it->second, now_sending ? Stage::sending : Stage::idle);
}

void ConnectionLimits::release(uint64_t id) {
  Evict dropped;
  {
    std::lock_guard g(m_);
    // The eviction that is handed back is destroyed only after the lock is released.
    dropped = take(id);
  }
}

ConnectionLimits::Counts ConnectionLimits::counts() {
  std::lock_guard g(m_);
  // Connections that are pending but in no idle set are the ones sending.
  return {entries_.size(), pending_, pending_ - idle_.size()};
}

} // namespace mirevolt
