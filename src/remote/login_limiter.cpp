/*
 * Rate-limits password checks per address, keeping a deque of check times for each address, all
 * under one mutex. `reserve` must come before each check. `release` undoes a reserved check that
 * never ran, `succeeded` drops the record, and `records` expires old checks and then reports the
 * counts.
 */
#include "remote/login_limiter.hpp"

namespace mirevolt {

void LoginLimiter::expire(Record& r, RemoteInstant now) const {
  while (!r.checks.empty() && now - r.checks.front() >= kWindow)
    r.checks.pop_front();
}

bool LoginLimiter::reserve(const std::string& address) {
  std::lock_guard g(m_);
  RemoteInstant now = clock_();
  if (auto it = attempts_.find(address); it != attempts_.end()) {
    expire(it->second, now);
    // A locked-out address changes nothing, not even the purge. Example: checks at 0, 10, 20, 30
    // and 40 s are refused a sixth at 59 s. At 60 s the first one expires, since the age test is
    // `>=`, so the check is allowed.
    if (it->second.checks.size() >= kLockoutCount) return false;
  }
  // Drops records idle for 120 s. This can include this address's own record, which is then
  // recreated fresh below.
  std::erase_if(attempts_, [&](const auto& entry) { return now - entry.second.last >= kPurgeAge; });
  Record& r = attempts_[address];
  r.checks.push_back(now);
  r.last = now;
  return true;
}

void LoginLimiter::release(const std::string& address) {
  std::lock_guard g(m_);
  auto it = attempts_.find(address);
  if (it == attempts_.end()) return;
  if (!it->second.checks.empty()) it->second.checks.pop_back();
  if (it->second.checks.empty()) attempts_.erase(it);
}

void LoginLimiter::succeeded(const std::string& address) {
  std::lock_guard g(m_);
  attempts_.erase(address);
}

std::map<std::string, LoginAttempt> LoginLimiter::records() {
  std::lock_guard g(m_);
  RemoteInstant now = clock_();
  std::map<std::string, LoginAttempt> out;
  for (auto& [address, r] : attempts_) {
    expire(r, now);
    out[address] = {static_cast<uint32_t>(r.checks.size()),
                    r.checks.empty() ? r.last : r.checks.front()};
  }
  return out;
}

} // namespace mirevolt
