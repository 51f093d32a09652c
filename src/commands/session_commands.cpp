#include "commands/session_commands.hpp"

#include "app/dispatcher.hpp"
#include "core/session_export.hpp"
#include "core/sessions.hpp"
#include "integrations/agents.hpp"

namespace mirevolt {

void register_session_commands(Dispatcher& d) {
  d.add("get_sessions_cmd", [](Call&) {
    try {
      return Answer::ok(sessions_to_json(get_sessions()));
    } catch (...) {
      return Answer::ok(ordered_json::array());
    }
  });
  d.add("get_sessions_for_project_cmd", [](Call& c) {
    std::string project = c.string("projectPath");
    return Answer::ok(sessions_to_json(get_sessions_for_project(project)));
  });
  d.add("export_session_cmd", [](Call& c) {
    auto result = export_session(c.string("sessionId"));
    if (!result.ok()) return Answer::fail(result.error);
    return Answer::ok(result.markdown);
  });
  d.add("detect_installed_agents_cmd", [](Call&) { return Answer::ok(detect_installed_agents()); });
  d.add("get_agent_account_cmd", [](Call&) {
    try {
      return Answer::ok(to_json(get_agent_account()));
    } catch (...) {
      return Answer::ok(to_json(AgentAccountInfo{}));
    }
  });
}

} // namespace mirevolt
