/*
 * Finds the `claude` agent's global and project configuration folders and their settings files. It
 * reads both settings documents into one record and sets single keys in either one. Reads go
 * through read_json_file, so a missing or broken file shows up as null. Writes go through
 * update_json_object_file, which creates folders and starts from {} when the file is absent.
 */
#include "integrations/agent_config.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "base/record_json.hpp"
#include "integrations/agent_json.hpp"

namespace mirevolt {
namespace fs = std::filesystem;

fs::path global_agent_dir() {
  fs::path home = home_dir();
  // An empty home gives a relative path, resolved against the current working directory.
  return home.empty() ? fs::path(".claude") : home / ".claude";
}

fs::path project_agent_dir() {
  // The workspace root is read from the configuration on every call, so a changed root takes
  // effect at once.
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
  static constexpr auto kFields =
      std::tuple{field("globalSettings", &AgentSettings::globalSettings),
                 field("projectSettings", &AgentSettings::projectSettings)};
  return fields_to_json(settings, kFields);
}

AgentSettings get_agent_settings() {
  return {read_json_file(global_settings_path()), read_json_file(project_settings_path())};
}

Status set_agent_setting(std::string_view key, const json& value, std::string_view scope) {
  // The file holds the value one level down and must read back within the depth bound.
  if (Status fits = check_json_depth(value, kAgentJsonMaxDepth - 1); !fits) return fits;
  // Any scope text other than "global" writes the project's settings.local.json, as
  // agent_dir_for_scope does.
  fs::path target = scope == "global" ? global_settings_path() : project_settings_path();
  // With the default JsonRewrite, missing folders are created, a missing file starts as {}, and no
  // agent lock folder is taken.
  return update_json_object_file(target, {}, [&](json& settings) {
    // An existing key is replaced whole, not merged.
    settings[std::string(key)] = value;
    return Status();
  });
}

} // namespace mirevolt
