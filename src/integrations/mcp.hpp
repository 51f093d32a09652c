#pragma once
// MCP servers of the `claude` agent, where the installed agent keeps them: user scope under
// "mcpServers" of ~/.claude.json, local scope under that file's "projects" entry of the
// workspace, project scope in the workspace's ".mcp.json"; older installations' servers in the
// agent folder's "config.json" and the project's ".claude/settings.local.json" are listed too.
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

// The files of the workspace in the configuration loaded now.
struct McpFiles {
  std::filesystem::path user;           // home/".claude.json"
  std::filesystem::path project;        // workspace root/".mcp.json"
  std::filesystem::path legacy_global;  // global agent directory/"config.json"
  std::filesystem::path legacy_project; // workspace root/".claude"/"settings.local.json"
  std::vector<std::string> local_keys;  // the workspace's keys under "projects" of the user file
};
McpFiles mcp_files();

// The file a save writes: "global" selects the user file; any other text the project's.
std::filesystem::path mcp_file_for_scope(std::string_view scope);

std::vector<McpInfo> parse_mcp_servers(const json& value, std::string_view scope);
// User scope ("global"), the project's file ("project"), local scope ("project"), then the older
// files; a name found more than once is listed once, from the place the agent takes it from
// (local scope, then the project's file, then user scope).
std::vector<McpInfo> get_mcps();

// Adds or replaces a server in the scope's file; members of the same program server other than
// "args", "command", "env" and "disabled" are kept.
Status save_mcp(std::string_view name, std::string_view command,
                const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                std::string_view scope);
// Removes the name from every file the scope lists it from; with the name in none of them the
// scope's file is rewritten ("Config file not found" when it does not exist).
Status delete_mcp(std::string_view name, std::string_view scope);

} // namespace mirevolt
