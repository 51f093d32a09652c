#pragma once
// A headless application for tests: state, a recording app handle and the real dispatcher with
// every built command, on the program's own runtime and its lanes.
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "base/runtime.hpp"
#include "commands/registry.hpp"
#include "commands/remote_door.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirevolt::testing {

struct RecordedEvent {
  std::string name;
  json payload;
};

class EventRecorder {
public:
  void record(const std::string& name, const json& payload) {
    {
      std::lock_guard g(m_);
      events_.push_back({name, payload});
    }
    cv_.notify_all();
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard g(m_);
    return events_;
  }
  std::vector<RecordedEvent> named(const std::string& name) {
    std::lock_guard g(m_);
    std::vector<RecordedEvent> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until an event with this name has been recorded.
  bool wait_for(const std::string& name,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [&] {
      for (auto& e : events_)
        if (e.name == name) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard g(m_);
    events_.clear();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

struct TestApp {
  std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
  std::vector<std::string> tooltips;
  std::vector<int> exits;
  AppStatePtr state = std::make_shared<AppState>();
  AppHandlePtr app = std::make_shared<AppHandle>();
  Runtime& runtime = process_runtime();
  Dispatcher dispatcher{DispatchContext{state, app, &runtime}};

  TestApp() {
    app->deliver_event = [rec = recorder](const std::string& n, const json& p) {
      rec->record(n, p);
    };
    app->set_tray_tooltip = [this](const std::string& t) { tooltips.push_back(t); };
    app->exit_now = [this](int code) { exits.push_back(code); };
    state->app_handle.set(app);
    dispatcher.add(all_commands());
    install_remote_commands(*state);
  }
  // The runtime outlives the application: its bodies still running end first.
  ~TestApp() {
    if (!dispatcher.wait_idle(std::chrono::seconds(60)))
      ADD_FAILURE() << "commands still running at the end of the test";
  }

  Answer call(std::string_view name, json payload = json::object()) {
    return dispatcher.call(name, std::move(payload));
  }
};

// Polls `done` every 5 ms for up to `limit`; a guard against hangs, not a timing check.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sets an environment variable for the scope of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

private:
  std::string name_;
  std::optional<std::string> old_;
};

} // namespace mirevolt::testing
