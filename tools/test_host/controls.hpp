#pragma once
// What the browser test host answers for the shell's plug-ins (window, dialog, opener, updater,
// process, app) and what it records of them, so a test can queue answers and read calls back.
#include "base/json.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt::test_host {

struct PluginAnswer {
  json value;                       // resolved value
  std::optional<std::string> error; // rejection text instead
};

class HostControls {
public:
  // Answers a plug-in call such as "dialog.open" or "window.isMaximized" and records it.
  PluginAnswer call(std::string_view name, const json& args);

  // Queues the next answer of a plug-in call ("dialog.open", "updater.check", ...).
  void enqueue(std::string name, PluginAnswer answer);
  void record_exit(int code);
  void record_invoke(std::string_view cmd, const json& args);
  // {"calls": [{name, args}], "invokes": [{cmd, args}], "exits": [codes], "window": {...}}
  json records() const;
  void reset();

private:
  mutable std::mutex m_;
  std::map<std::string, std::deque<PluginAnswer>, std::less<>> queues_;
  json calls_ = json::array();
  json invokes_ = json::array();
  std::vector<int> exits_;
  bool maximized_ = false;
  bool visible_ = true;
  bool focused_ = true;
};

// The schemes the opener plug-in accepts.
bool is_openable_url(std::string_view url);

} // namespace mirevolt::test_host
