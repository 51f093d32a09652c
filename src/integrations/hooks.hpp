#pragma once
// Hooks listed from the agent's settings files.
#include "base/json.hpp"

#include <string>
#include <vector>

namespace mirevolt {

struct HookInfo {
  std::string event;
  std::string command;
};
ordered_json to_json(const HookInfo& hook);

// The commands under "hooks" of one settings value, events in key order: flat elements (a
// "command" member or a string) and the agent's nested form ({"matcher", "hooks": [{"command"}]}).
std::vector<HookInfo> parse_hooks(const json& settings);

// The global settings' hooks, then the project settings'.
std::vector<HookInfo> get_hooks();

} // namespace mirevolt
