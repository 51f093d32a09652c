#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/agent_folder.hpp"
#include "integrations/guarded_files.hpp"
#include "integrations/hooks.hpp"
#include "integrations/mcp.hpp"
#include "integrations/memory_files.hpp"
#include "integrations/skills.hpp"
#include "integrations/workflows.hpp"

namespace mirevolt {

CommandList agent_config_commands() {
  using enum RunMode;
  return {
      {"get_skills_cmd", Inline, [](Call&) { return answer(get_skills()); }},
      {"get_mcps_cmd", Inline, [](Call&) { return answer(get_mcps()); }},
      {"get_memory_files_cmd", Inline, [](Call&) { return answer(get_memory_files()); }},
      {"get_agent_settings_cmd", Inline, [](Call&) { return answer(get_agent_settings()); }},
      {"read_file_cmd", Inline,
       [](Call& c) { return answer(guarded::read_file(c.string("path"))); }},
      {"save_file_cmd", Inline,
       [](Call& c) {
         std::string path = c.string("path");
         return answer(guarded::save_file(path, c.string("content")));
       }},
      {"delete_skill_cmd", Inline, [](Call& c) { return answer(delete_skill(c.string("path"))); }},
      {"save_mcp_cmd", Inline,
       [](Call& c) {
         std::string name = c.string("name");
         std::string command = c.string("command");
         auto args = c.string_list("args");
         auto env = c.string_map("env");
         return answer(save_mcp(name, command, args, env, c.string("scope")));
       }},
      {"delete_mcp_cmd", Inline,
       [](Call& c) {
         std::string name = c.string("name");
         return answer(delete_mcp(name, c.string("scope")));
       }},
      {"get_hooks_cmd", Inline, [](Call&) { return answer(get_hooks()); }},
      {"set_agent_setting", Inline,
       [](Call& c) {
         std::string key = c.string("key");
         // By reference: a deep value is refused before anything copies it.
         const json& value = c.required("value");
         return answer(set_agent_setting(key, value, c.string("scope")));
       }},
      {"get_custom_workflows_cmd", Inline, [](Call&) { return answer(load_custom_workflows()); }},
      {"save_custom_workflows_cmd", Inline,
       [](Call& c) { return answer(save_custom_workflows(c.array("workflows"))); }},
      {"open_agent_config_dir", Inline,
       [](Call& c) { return answer(open_agent_config_folder(c.string("agent"))); }},
  };
}

} // namespace mirevolt
