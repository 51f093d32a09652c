/*
 * Runs abortable background bodies on the runtime's wait lane and tracks each through a shared
 * TaskControl. A stop flag, a finished flag with its outcome, and the abort callbacks share one
 * mutex and one condition variable. That single variable wakes both sleep_for and wait_finished.
 * abort runs the registered callbacks once, outside the lock. mark_finished is called exactly once
 * per task, either after the body returns or when the lane refuses it.
 */
#include "base/task.hpp"

#include "base/runtime.hpp"

#include <cstdio>
#include <exception>

namespace mirevolt {

bool TaskControl::stop_requested() const {
  std::lock_guard g(m_);
  return stop_;
}

bool TaskControl::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock g(m_);
  // wait_for with a predicate returns the predicate's value, so true means stop_ was set; it is
  // negated to give false on abort and true after the full delay.
  return !cv_.wait_for(g, d, [&] { return stop_; });
}

size_t TaskControl::on_abort(std::function<void()> fn) {
  std::unique_lock g(m_);
  size_t id = next_id_++;
  // An already-aborted task runs fn at once, outside the lock, so fn may call back into this
  // object; its id is never stored, so remove_on_abort with it does nothing.
  if (stop_) {
    g.unlock();
    fn();
    return id;
  }
  callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void TaskControl::remove_on_abort(size_t id) {
  std::lock_guard g(m_);
  std::erase_if(callbacks_, [&](auto& p) { return p.first == id; });
}

void TaskControl::abort() {
  std::vector<std::pair<size_t, std::function<void()>>> run;
  {
    std::lock_guard g(m_);
    // A second abort returns here, so each callback runs at most once.
    if (stop_) return;
    stop_ = true;
    // Callbacks leave the list under the lock but run after it is released at the loop below, so
    // one may call remove_on_abort without deadlocking.
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : run)
    fn();
}

bool TaskControl::finished() const {
  std::lock_guard g(m_);
  return finished_;
}

Status TaskControl::wait_finished() const {
  std::unique_lock g(m_);
  cv_.wait(g, [&] { return finished_; });
  return outcome_;
}

void TaskControl::mark_finished(Status outcome) {
  {
    std::lock_guard g(m_);
    finished_ = true;
    outcome_ = std::move(outcome);
    // After finishing, a later abort only sets the flag; callbacks registered for the body's
    // lifetime are dropped unrun.
    callbacks_.clear();
  }
  cv_.notify_all();
}

TaskHandle spawn_task(std::function<void(TaskControl&)> body) {
  auto control = std::make_shared<TaskControl>();
  auto run = [control, body = std::move(body)] {
    Status outcome;
    try {
      body(*control);
    } catch (const std::exception& e) {
      outcome = failure(std::string("Background task failed: ") + e.what());
    } catch (...) {
      outcome = failure("Background task failed: unknown exception");
    }
    if (!outcome) std::fprintf(stderr, "mirevolt: %s\n", outcome.error().c_str());
    control->mark_finished(std::move(outcome));
  };
  // When the lane refuses, run never executes, so the task is marked finished here with the
  // refusal; otherwise wait_finished would block for ever.
  if (Status queued = process_runtime().blocking_pool().submit(std::move(run)); !queued) {
    std::string error = "Background task not started: " + queued.error();
    std::fprintf(stderr, "mirevolt: %s\n", error.c_str());
    control->mark_finished(failure(std::move(error)));
  }
  return TaskHandle(control);
}

} // namespace mirevolt
