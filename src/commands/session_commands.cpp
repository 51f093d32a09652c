/*
 * Declares the session and agent commands; all but detect_installed_agents_cmd carry an as_is
 * remote use, and that one is declared without any remote use. Arguments such as projectPath and
 * sessionId are read as strings the remote door requires.
 */
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "core/sessions/export.hpp"
#include "core/sessions/list.hpp"
#include "integrations/agents.hpp"

namespace mirevolt {

CommandList session_commands() {
  using enum RunMode;
  using enum RemoteArg;
  return {
      Command{"get_sessions_cmd", Spawned, [](Call&) { return answer(get_sessions()); }}.with(
          remote::as_is()),
      {"detect_installed_agents_cmd", Spawned,
       [](Call&) { return answer(detect_installed_agents()); }},
      Command{"get_sessions_for_project_cmd", Inline,
              [](Call& c) { return answer(get_sessions_for_project(c.string("projectPath"))); }}
          .with(remote::as_is({{"projectPath", Str}})),
      Command{"get_agent_account_cmd", Spawned, [](Call&) { return answer(get_agent_account()); }}
          .with(remote::as_is()),
      Command{"export_session_cmd", Inline,
              [](Call& c) { return answer(export_session(c.string("sessionId"))); }}
          .with(remote::as_is({{"sessionId", Str}})),
  };
}

} // namespace mirevolt
