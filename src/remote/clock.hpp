#pragma once
// The monotonic clock the login limiter and the sessions read; tests put their own in.
#include <chrono>
#include <functional>

namespace mirevolt {

using RemoteInstant = std::chrono::steady_clock::time_point;
using RemoteClock = std::function<RemoteInstant()>;

inline RemoteClock steady_remote_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// `now` plus `seconds`, held at the clock's largest instant instead of overflowing.
inline RemoteInstant saturating_add(RemoteInstant now, uint64_t seconds) {
  using namespace std::chrono;
  auto room = duration_cast<std::chrono::seconds>(RemoteInstant::max() - now).count();
  if (room < 0 || seconds >= static_cast<uint64_t>(room)) return RemoteInstant::max();
  return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

} // namespace mirevolt
