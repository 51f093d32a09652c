/*
 * Answers the shell's plug-in calls with simulated window state, queued answers or defaults, and
 * logs calls, invokes and exits for a test to read back. Every member takes the one mutex, so
 * callers on any thread see a single consistent record, and reset returns everything to the state
 * a fresh object starts in.
 */
#include "controls.hpp"

#ifndef MIREVOLT_VERSION
// Builds that define no version answer app.getVersion with this fallback.
#define MIREVOLT_VERSION "0.0.0"
#endif

namespace mirevolt::test_host {

bool is_openable_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
    if (url.substr(0, scheme.size()) == scheme) return true;
  return false;
}

// The call is recorded and the window flags updated before any answer is chosen, so records()
// shows both even when a queued answer replaces the reply.
PluginAnswer HostControls::call(std::string_view name, const json& args) {
  std::lock_guard g(m_);
  calls_.push_back(json{{"name", name}, {"args", args}});

  if (name == "window.maximize") maximized_ = true;
  if (name == "window.unmaximize") maximized_ = false;
  // The window's close hides it, as with a tray host.
  if (name == "window.hide" || name == "window.close") visible_ = focused_ = false;
  if (name == "window.show") visible_ = true;
  if (name == "window.setFocus") focused_ = true;
  // A refused URL returns before the queue is read, so no queued answer can make opener.openUrl
  // succeed for it.
  if (name == "opener.openUrl") {
    // The const operator[] is reached only after contains() confirms the key exists.
    const json* url = args.is_object() && args.contains("url") ? &args["url"] : nullptr;
    if (!url || !url->is_string() || !is_openable_url(url->get<std::string>()))
      return {nullptr, "Not allowed to open this URL"};
  }

  // A queued answer takes precedence over the defaults below (a test may make getVersion fail).
  auto q = queues_.find(name);
  // Each queued answer is used once, oldest first; an emptied deque falls through to the defaults.
  if (q != queues_.end() && !q->second.empty()) {
    PluginAnswer a = std::move(q->second.front());
    q->second.pop_front();
    return a;
  }
  if (name == "app.getVersion") return {MIREVOLT_VERSION, {}};
  if (name == "window.isMaximized") return {maximized_, {}};
  // Every other name, unknown ones included, resolves to null with no error.
  return {nullptr, {}};
}

void HostControls::enqueue(std::string name, PluginAnswer answer) {
  std::lock_guard g(m_);
  queues_[std::move(name)].push_back(std::move(answer));
}

void HostControls::record_exit(int code) {
  std::lock_guard g(m_);
  exits_.push_back(code);
}

void HostControls::record_invoke(std::string_view cmd, const json& args) {
  std::lock_guard g(m_);
  invokes_.push_back(json{{"cmd", cmd}, {"args", args}});
}

json HostControls::records() const {
  std::lock_guard g(m_);
  return json{
      {"calls", calls_},
      {"invokes", invokes_},
      {"exits", exits_},
      {"window", {{"maximized", maximized_}, {"visible", visible_}, {"focused", focused_}}}};
}

// Queued answers are dropped too, so answers a test queued but never consumed do not leak into the
// next test.
void HostControls::reset() {
  std::lock_guard g(m_);
  queues_.clear();
  calls_ = json::array();
  invokes_ = json::array();
  exits_.clear();
  maximized_ = false;
  visible_ = focused_ = true;
}

} // namespace mirevolt::test_host
