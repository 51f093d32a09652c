/*
 * Collects every command group into one list.
 */
#include "commands/registry.hpp"

namespace mirevolt {

CommandList all_commands() {
  CommandList all;
  // Groups are called in the listed order and their commands are moved in, so the result keeps
  // that order, with e2e first and governance last.
  for (auto list : {e2e_commands, config_commands, app_commands, cloud_commands, terminal_commands,
                    workspace_commands, agent_config_commands, session_commands, usage_commands,
                    remote_commands, controller_commands, workstation_commands, fleet_commands,
                    governance_commands})
    for (auto& command : list())
      all.push_back(std::move(command));
  return all;
}

} // namespace mirevolt
