#pragma once
// A credential-store call that may wait on the user: with the keyring locked, the Secret
// Service shows its own unlock dialog and the call waits for it. The wait ends at the task's
// abort or at a time limit, and then says so.
#include "base/task.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mirevolt {

class KeyringWait {
public:
  // `task` may be null (the limit alone then ends the wait).
  KeyringWait(TaskControl* task, std::chrono::milliseconds limit);
  ~KeyringWait();
  KeyringWait(const KeyringWait&) = delete;
  KeyringWait& operator=(const KeyringWait&) = delete;

  // For the store call: aborted when the wait must end.
  TaskControl* control() { return cancel_.get(); }
  // Why the wait was ended; none while it was not.
  std::optional<std::string> ended() const;

private:
  std::shared_ptr<TaskControl> cancel_ = std::make_shared<TaskControl>();
  std::shared_ptr<std::atomic<bool>> timed_out_ = std::make_shared<std::atomic<bool>>(false);
  TaskControl* task_;
  size_t abort_id_ = 0;
  std::chrono::milliseconds limit_;
  // On the program runtime; its handler holds only what it shares with this wait.
  boost::asio::steady_timer timer_;
};

} // namespace mirevolt
