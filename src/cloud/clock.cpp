/*
 * Holds the test replacements for the cloud clock and the cloud sleep behind one mutex. Each call
 * copies the shared pointer under the lock and runs the function outside it, so a test can swap or
 * clear a replacement while a call is still running the old one.
 */
#include "cloud/clock.hpp"

#include <memory>
#include <mutex>

namespace mirevolt {
namespace {

std::mutex g_mutex;
std::shared_ptr<const std::function<int64_t()>> g_clock;
std::shared_ptr<const CloudSleeper> g_sleeper;

template <class T> std::shared_ptr<const T> current(const std::shared_ptr<const T>& slot) {
  std::lock_guard g(g_mutex);
  return slot;
}

} // namespace

int64_t cloud_now_ms() {
  if (auto clock = current(g_clock)) return (*clock)();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  // Whole seconds and the sub-second remainder are converted separately and the milliseconds
  // truncate, so 1.9999 s reads as 1999.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<int64_t>(secs.count()) * 1000 + nanos.count() / 1'000'000;
}

void set_cloud_clock(std::function<int64_t()> clock) {
  std::lock_guard g(g_mutex);
  g_clock = clock ? std::make_shared<const std::function<int64_t()>>(std::move(clock)) : nullptr;
}

bool cloud_sleep(TaskControl& task, std::chrono::seconds seconds) {
  if (auto sleeper = current(g_sleeper)) return (*sleeper)(task, seconds);
  return task.sleep_for(seconds);
}

void set_cloud_sleeper(CloudSleeper sleeper) {
  std::lock_guard g(g_mutex);
  g_sleeper = sleeper ? std::make_shared<const CloudSleeper>(std::move(sleeper)) : nullptr;
}

} // namespace mirevolt
