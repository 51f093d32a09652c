#pragma once
// Password checks per client address: at most five in any 60 seconds. The check is reserved
// before the password is compared, so parallel guesses from one address get no more.
#include "remote/clock.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace mirevolt {

// What one address has used: the checks of the last 60 s and when the oldest of them began.
struct LoginAttempt {
  uint32_t count = 0;
  RemoteInstant window_start;
};

class LoginLimiter {
public:
  static constexpr uint32_t kLockoutCount = 5;
  static constexpr auto kWindow = std::chrono::seconds(60);
  static constexpr auto kPurgeAge = std::chrono::seconds(120);

  explicit LoginLimiter(RemoteClock clock) : clock_(std::move(clock)) {}

  // False when the address had five checks in the last 60 s (nothing changes): it is free
  // again 60 s after the oldest of them. Otherwise purges idle records and counts this check.
  bool reserve(const std::string& address);
  // Gives back the check that `reserve` counted last for the address: it never ran.
  void release(const std::string& address);
  // A successful login forgets the address.
  void succeeded(const std::string& address);

  std::map<std::string, LoginAttempt> records();

private:
  struct Record {
    std::deque<RemoteInstant> checks; // the last 60 s, oldest first; at most five
    RemoteInstant last;
  };
  void expire(Record& r, RemoteInstant now) const;

  RemoteClock clock_;
  std::mutex m_;
  std::map<std::string, Record> attempts_;
};

} // namespace mirevolt
