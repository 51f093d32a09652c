#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/session_export.hpp"
#include "core/sessions.hpp"
#include "integrations/agents.hpp"

namespace mirevolt {

CommandList session_commands() {
  using enum RunMode;
  return {
      {"get_sessions_cmd", Spawned, [](Call&) { return answer(get_sessions()); }},
      {"detect_installed_agents_cmd", Spawned,
       [](Call&) { return answer(detect_installed_agents()); }},
      {"get_sessions_for_project_cmd", Inline,
       [](Call& c) { return answer(get_sessions_for_project(c.string("projectPath"))); }},
      {"get_agent_account_cmd", Spawned, [](Call&) { return answer(get_agent_account()); }},
      {"export_session_cmd", Inline,
       [](Call& c) { return answer(export_session(c.string("sessionId"))); }},
  };
}

} // namespace mirevolt
