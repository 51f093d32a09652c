#include "remote/login_limiter.hpp"

namespace mirevolt {

int64_t LoginLimiter::age_seconds(RemoteInstant since, RemoteInstant now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

bool LoginLimiter::reserve(const std::string& address) {
  std::lock_guard g(m_);
  RemoteInstant now = clock_();
  auto it = attempts_.find(address);
  if (it != attempts_.end() && age_seconds(it->second.window_start, now) < kWindowSeconds &&
      it->second.count >= kLockoutCount)
    return false;
  std::erase_if(attempts_, [&](const auto& entry) {
    return age_seconds(entry.second.window_start, now) >= kPurgeSeconds;
  });
  it = attempts_.find(address);
  if (it == attempts_.end())
    attempts_.emplace(address, LoginAttempt{1, now});
  else if (age_seconds(it->second.window_start, now) >= kWindowSeconds)
    it->second = LoginAttempt{1, now};
  else
    ++it->second.count;
  return true;
}

void LoginLimiter::succeeded(const std::string& address) {
  std::lock_guard g(m_);
  attempts_.erase(address);
}

std::map<std::string, LoginAttempt> LoginLimiter::records() {
  std::lock_guard g(m_);
  return attempts_;
}

} // namespace mirevolt
