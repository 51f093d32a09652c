#pragma once
// Background tasks that can be aborted: the task checks its stop token, sleeps through
// `sleep_for` (which wakes on abort), and registers callbacks that release what it owns.
#include "base/result.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mirevolt {

class TaskControl {
public:
  bool stop_requested() const;
  // False when aborted during the wait.
  bool sleep_for(std::chrono::milliseconds d);
  // Runs `fn` at abort (at once when already aborted). Returns an id for `remove_on_abort`.
  size_t on_abort(std::function<void()> fn);
  void remove_on_abort(size_t id);

  void abort();
  bool finished() const;
  // The task's outcome once it has finished: the text of what it threw, if it threw.
  Status wait_finished() const;
  void mark_finished(Status outcome = {});

private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  bool finished_ = false;
  Status outcome_;
  size_t next_id_ = 0;
  std::vector<std::pair<size_t, std::function<void()>>> callbacks_;
};

class TaskHandle {
public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskControl> c) : control_(std::move(c)) {}
  void abort() const {
    if (control_) control_->abort();
  }
  bool finished() const { return !control_ || control_->finished(); }
  void wait() const { (void)outcome(); }
  // Waits for the task; its error is the text of what it threw, if it threw.
  Status outcome() const { return control_ ? control_->wait_finished() : Status(); }
  const std::shared_ptr<TaskControl>& control() const { return control_; }

private:
  std::shared_ptr<TaskControl> control_;
};

// Starts `body` on the program runtime's blocking pool; it owns what it holds, ends at abort.
// A body that throws is reported on standard error and its text is the error `outcome` answers.
TaskHandle spawn_task(std::function<void(TaskControl&)> body);

// Replaces a task slot: the previous task, if any, is aborted first.
template <class Slot> void replace_task(Slot& slot, TaskHandle next) {
  std::optional<TaskHandle> old = slot.exchange(std::nullopt);
  if (old) old->abort();
  std::optional<TaskHandle> found = slot.exchange(std::move(next));
  if (found) found->abort();
}

// Takes a task out of its slot and aborts it.
template <class Slot> void abort_task(Slot& slot) {
  std::optional<TaskHandle> old = slot.exchange(std::nullopt);
  if (old) old->abort();
}

} // namespace mirevolt
