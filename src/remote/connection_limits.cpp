#include "remote/connection_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace mirevolt {

ConnectionCaps connection_caps_for(uint64_t open_files) {
  ConnectionCaps defaults;
  ConnectionCaps caps;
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

ConnectionLimits::Evict ConnectionLimits::take(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  Evict evict = std::move(it->second.evict);
  auto a = addresses_.find(it->second.address);
  if (a != addresses_.end()) {
    a->second.pending.erase(id);
    if (--a->second.total == 0) addresses_.erase(a);
  }
  pending_.erase(id);
  entries_.erase(it);
  return evict;
}

std::optional<ConnectionTicket> ConnectionLimits::admit(const std::string& address, Evict evict) {
  Evict evicted;
  std::optional<ConnectionTicket> ticket;
  {
    std::lock_guard g(m_);
    auto a = addresses_.find(address);
    if (a != addresses_.end() && a->second.pending.size() >= caps_.pending_per_address)
      evicted = take(*a->second.pending.begin());
    else if (pending_.size() >= caps_.pending)
      evicted = take(*pending_.begin());
    a = addresses_.find(address);
    size_t from_address = a == addresses_.end() ? 0 : a->second.total;
    if (entries_.size() < caps_.total && from_address < caps_.per_address) {
      uint64_t id = next_++;
      entries_.emplace(id, Entry{address, true, std::move(evict)});
      pending_.insert(id);
      PerAddress& per = addresses_[address];
      ++per.total;
      per.pending.insert(id);
      ticket = std::make_shared<ConnectionSlot>(shared_from_this(), id);
    }
  }
  if (evicted) evicted();
  return ticket;
}

void ConnectionLimits::mark_logged_in(uint64_t id) {
  std::lock_guard g(m_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.pending) return;
  it->second.pending = false;
  it->second.evict = nullptr;
  pending_.erase(id);
  if (auto a = addresses_.find(it->second.address); a != addresses_.end())
    a->second.pending.erase(id);
}

void ConnectionLimits::release(uint64_t id) {
  Evict dropped;
  {
    std::lock_guard g(m_);
    dropped = take(id);
  }
}

ConnectionLimits::Counts ConnectionLimits::counts() {
  std::lock_guard g(m_);
  return {entries_.size(), pending_.size()};
}

} // namespace mirevolt
