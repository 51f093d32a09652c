/*
 * Combines a task's abort and a time limit into one abort of a private control that the store call
 * watches. ended() then reports which of the two fired.
 */
#include "cloud/keyring_wait.hpp"

#include "base/runtime.hpp"

namespace mirevolt {

KeyringWait::KeyringWait(TaskControl* task, std::chrono::milliseconds limit)
    : task_(task), limit_(limit), timer_(process_runtime().io(), limit) {
  if (task_) abort_id_ = task_->on_abort([cancel = cancel_] { cancel->abort(); });
  timer_.async_wait(
      [cancel = cancel_, timed_out = timed_out_](const boost::system::error_code& ec) {
        // Cancelling the timer in the destructor delivers an error code, and that must not count
        // as a timeout.
        if (ec) return;
        *timed_out = true;
        cancel->abort();
      });
}

KeyringWait::~KeyringWait() {
  timer_.cancel();
  if (task_) task_->remove_on_abort(abort_id_);
}

std::optional<std::string> KeyringWait::ended() const {
  // Checked before the abort, because the timer aborts cancel_ as well. The limit is rounded up to
  // whole seconds, so 1500 ms is shown as 2 s.
  if (*timed_out_)
    return "The keyring did not answer within " + std::to_string((limit_.count() + 999) / 1000) +
           " s; unlock it and try again";
  if (cancel_->stop_requested()) return std::string("The wait for the keyring was aborted");
  return std::nullopt;
}

} // namespace mirevolt
