#include "integrations/agent_config.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "integrations/agent_json.hpp"

namespace mirevolt {
namespace fs = std::filesystem;

fs::path global_agent_dir() {
  fs::path home = home_dir();
  return home.empty() ? fs::path(".claude") : home / ".claude";
}

fs::path project_agent_dir() {
  return fs::path(load_config().workspaceRoot) / ".claude";
}

fs::path agent_dir_for_scope(std::string_view scope) {
  return scope == "global" ? global_agent_dir() : project_agent_dir();
}

fs::path global_settings_path() {
  return global_agent_dir() / "settings.json";
}
fs::path project_settings_path() {
  return project_agent_dir() / "settings.local.json";
}

ordered_json to_json(const AgentSettings& settings) {
  ordered_json out = ordered_json::object();
  out["globalSettings"] = settings.globalSettings;
  out["projectSettings"] = settings.projectSettings;
  return out;
}

AgentSettings get_agent_settings() {
  return {read_json_file(global_settings_path()), read_json_file(project_settings_path())};
}

std::optional<std::string> set_agent_setting(std::string_view key, const json& value,
                                             std::string_view scope) {
  // The file holds the value one level down and must read back within the depth bound.
  if (auto err = check_json_depth(value, kAgentJsonMaxDepth - 1)) return err;
  fs::path target = scope == "global" ? global_settings_path() : project_settings_path();
  return update_json_object_file(target, std::nullopt, [&](json& settings) {
    settings[std::string(key)] = value;
    return std::optional<std::string>();
  });
}

} // namespace mirevolt
