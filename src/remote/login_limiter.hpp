#pragma once
// Failed logins per client address. The attempt is reserved before the password is checked,
// so parallel guesses from one address get at most five checks per window.
#include "remote/clock.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace mirevolt {

struct LoginAttempt {
  uint32_t count = 0;
  RemoteInstant window_start;
};

class LoginLimiter {
public:
  static constexpr uint32_t kLockoutCount = 5;
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr int64_t kPurgeSeconds = 120;

  explicit LoginLimiter(RemoteClock clock) : clock_(std::move(clock)) {}

  // False when the address is locked out (nothing changes). Otherwise purges old records and
  // counts this attempt: a new record, a new window at 60 s or later, else one more.
  bool reserve(const std::string& address);
  // A successful login forgets the address.
  void succeeded(const std::string& address);

  std::map<std::string, LoginAttempt> records();

private:
  int64_t age_seconds(RemoteInstant since, RemoteInstant now) const;

  RemoteClock clock_;
  std::mutex m_;
  std::map<std::string, LoginAttempt> attempts_;
};

} // namespace mirevolt
