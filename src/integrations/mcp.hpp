#pragma once
// MCP servers under "mcpServers" of the agent's global "config.json" and project
// "settings.local.json".
#include "base/json.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

struct McpInfo {
  std::string name;
  std::string command;
  std::string args; // compact JSON text of "args", empty when absent
  std::string scope;
  bool enabled = true;
};
ordered_json to_json(const McpInfo& info);

// "global" selects the global file; any other text the project file.
std::filesystem::path mcp_file_for_scope(std::string_view scope);

std::vector<McpInfo> parse_mcp_servers(const json& value, std::string_view scope);
// The global file's servers, then the project file's.
std::vector<McpInfo> get_mcps();

Status save_mcp(std::string_view name, std::string_view command,
                const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                std::string_view scope);
Status delete_mcp(std::string_view name, std::string_view scope);

} // namespace mirevolt
