#include "commands/agent_config_commands.hpp"

#include "app/dispatcher.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/agent_json.hpp"
#include "integrations/guarded_files.hpp"
#include "integrations/hooks.hpp"
#include "integrations/mcp.hpp"
#include "integrations/memory_files.hpp"
#include "integrations/skills.hpp"
#include "integrations/workflows.hpp"

namespace mirevolt {

namespace {

Answer done(const std::optional<std::string>& error) {
  return error ? Answer::fail(*error) : Answer::ok(nullptr);
}

} // namespace

void register_agent_config_commands(Dispatcher& d) {
  d.add("read_file_cmd", [](Call& c) {
    auto r = guarded::read_file(c.string("path"));
    return r.text ? Answer::ok(std::move(*r.text)) : Answer::fail(std::move(r.error));
  });
  d.add("save_file_cmd",
        [](Call& c) { return done(guarded::save_file(c.string("path"), c.string("content"))); });

  d.add("get_skills_cmd", [](Call&) { return Answer::ok(records_to_json(get_skills())); });
  d.add("get_memory_files_cmd",
        [](Call&) { return Answer::ok(records_to_json(get_memory_files())); });
  d.add("get_hooks_cmd", [](Call&) { return Answer::ok(records_to_json(get_hooks())); });
  d.add("get_agent_settings_cmd", [](Call&) { return Answer::ok(to_json(get_agent_settings())); });
  d.add("set_agent_setting", [](Call& c) {
    std::string key = c.string("key");
    // By reference: a deep value is refused before anything copies it.
    const json& value = c.required("value");
    std::string scope = c.string("scope");
    return done(set_agent_setting(key, value, scope));
  });
  d.add("delete_skill_cmd", [](Call& c) { return done(delete_skill(c.string("path"))); });

  d.add("get_mcps_cmd", [](Call&) { return Answer::ok(records_to_json(get_mcps())); });
  d.add("save_mcp_cmd", [](Call& c) {
    return done(save_mcp(c.string("name"), c.string("command"), c.string_list("args"),
                         c.string_map("env"), c.string("scope")));
  });
  d.add("delete_mcp_cmd",
        [](Call& c) { return done(delete_mcp(c.string("name"), c.string("scope"))); });

  d.add("get_custom_workflows_cmd", [](Call&) {
    json workflows = load_custom_workflows();
    return Answer::ok(ordered_json(workflows));
  });
  d.add("save_custom_workflows_cmd", [](Call& c) {
    const json& workflows = c.required("workflows");
    if (!workflows.is_array()) c.array("workflows"); // throws the dispatcher's type error
    return done(save_custom_workflows(workflows));
  });
}

} // namespace mirevolt
