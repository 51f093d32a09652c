/*
 * Keeps a sliding one-minute count of page reloads and words the notice shown once the count is
 * spent.
 */
#include "shell/page_recovery.hpp"

namespace mirevolt::shell {

bool ReloadBudget::allow(Clock::time_point now) {
  // Reloads a full window old are dropped, so with three allowed, a fourth within 60 seconds of
  // the first is refused.
  while (!reloads_.empty() && now - reloads_.front() >= kWindow)
    reloads_.pop_front();
  if (reloads_.size() >= kReloadsPerWindow) return false;
  reloads_.push_back(now);
  return true;
}

std::string page_stopped_text(size_t reloads) {
  return "The window's page stopped working " + std::to_string(reloads + 1) +
         " times within a minute and was not reloaded again. Your terminals and agents are "
         "still running.";
}

} // namespace mirevolt::shell
