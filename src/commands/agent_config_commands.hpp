#pragma once
namespace mirevolt {
class Dispatcher;
// Guarded file access, the agent's skills, memory files, hooks, settings and MCP servers, and
// the custom workflows.
void register_agent_config_commands(Dispatcher& d);
} // namespace mirevolt
