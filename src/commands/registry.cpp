#include "commands/registry.hpp"

#include "app/dispatcher.hpp"
#include "commands/agent_config_commands.hpp"
#include "commands/app_core_commands.hpp"
#include "commands/remote_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/workspace_commands.hpp"
#include "pty/commands.hpp"

namespace mirevolt {

void register_all_commands(Dispatcher& d) {
  register_e2e_commands(d);
  register_config_commands(d);
  register_app_commands(d);
  register_workspace_commands(d);
  register_agent_config_commands(d);
  register_session_commands(d);
  register_pty_commands(d);
  register_remote_commands(d);
}

} // namespace mirevolt
