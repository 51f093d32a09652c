#pragma once
// How often the window reloads a page whose web process ended: a few times a minute, then it
// stops and says so (a page that ends at every load would otherwise reload for ever).
#include <chrono>
#include <deque>
#include <string>

namespace mirevolt::shell {

class ReloadBudget {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kReloadsPerWindow = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // True when the page may be reloaded now; counts the reload.
  bool allow(Clock::time_point now);
  // The user asked for a reload: the count starts over.
  void reset() { reloads_.clear(); }

private:
  std::deque<Clock::time_point> reloads_;
};

// What the window says once it stopped reloading.
std::string page_stopped_text(size_t reloads);

} // namespace mirevolt::shell
