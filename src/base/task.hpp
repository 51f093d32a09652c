#pragma once
// Background tasks that can be aborted: the task checks its stop token, sleeps through
// `sleep_for` (which wakes on abort), and registers callbacks that release what it owns.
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
  void wait_finished() const;
  void mark_finished();

private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  bool finished_ = false;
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
  void wait() const {
    if (control_) control_->wait_finished();
  }
  const std::shared_ptr<TaskControl>& control() const { return control_; }

private:
  std::shared_ptr<TaskControl> control_;
};

// Starts `body` on a thread of its own; it owns its resources and ends at abort.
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
