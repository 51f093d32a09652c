#pragma once
// A credential-store call that may wait on the user: with the keyring locked, the Secret
// Service shows its own unlock dialog and the call waits for it. The wait ends at the task's
// abort or at a time limit, and then says so.
#include "base/task.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  TaskControl* task_;
  size_t abort_id_ = 0;
  std::chrono::milliseconds limit_;
  std::atomic<bool> timed_out_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

} // namespace mirevolt
