#pragma once
// The `claude` agent's configuration directories and settings files.
#include "base/json.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// home/".claude", or the relative ".claude" when there is no home directory.
std::filesystem::path global_agent_dir();
// workspace root/".claude", from the configuration loaded now.
std::filesystem::path project_agent_dir();
// "global" selects the global directory; any other text the project one.
std::filesystem::path agent_dir_for_scope(std::string_view scope);

std::filesystem::path global_settings_path();  // global agent directory/"settings.json"
std::filesystem::path project_settings_path(); // project agent directory/"settings.local.json"

struct AgentSettings {
  json globalSettings;  // null when missing or invalid
  json projectSettings; // null when missing or invalid
};
ordered_json to_json(const AgentSettings& settings);
AgentSettings get_agent_settings();

// Sets one member of the scope's settings file; the error text on failure.
Status set_agent_setting(std::string_view key, const json& value, std::string_view scope);

} // namespace mirevolt
