#pragma once
// Each subsystem's command file exports its commands, each declared beside its body; the
// dispatcher is given them all here. A new subsystem adds its file and one line below and in
// all_commands().
#include "app/dispatcher.hpp"

namespace mirevolt {

CommandList e2e_commands();
CommandList config_commands();
CommandList app_commands();
CommandList cloud_commands();
CommandList terminal_commands();
CommandList workspace_commands();
CommandList agent_config_commands();
CommandList session_commands();
CommandList usage_commands();
CommandList remote_commands();
CommandList controller_commands();
CommandList fleet_commands();
CommandList workstation_commands();
CommandList governance_commands();

// Every built command. A name no list holds answers "Command {} not found".
CommandList all_commands();

} // namespace mirevolt
