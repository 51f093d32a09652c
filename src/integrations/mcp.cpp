#include "integrations/mcp.hpp"

#include "base/record_json.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/agent_json.hpp"

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

// The servers object of a file's object; an error when "mcpServers" is there but no object.
Status servers_of(json& object, const fs::path& path, bool add, json*& servers) {
  servers = nullptr;
  auto it = object.find("mcpServers");
  if (it == object.end()) {
    if (add) servers = &(object["mcpServers"] = json::object());
    return {};
  }
  if (!it->is_object())
    return failure("\"mcpServers\" in " + path.string() +
                   " is not an object; the file was left unchanged");
  servers = &*it;
  return {};
}

} // namespace

ordered_json to_json(const McpInfo& info) {
  static constexpr auto kFields =
      std::tuple{field("name", &McpInfo::name), field("command", &McpInfo::command),
                 field("args", &McpInfo::args), field("scope", &McpInfo::scope),
                 field("enabled", &McpInfo::enabled)};
  return fields_to_json(info, kFields);
}

fs::path mcp_file_for_scope(std::string_view scope) {
  return scope == "global" ? global_agent_dir() / "config.json" : project_settings_path();
}

std::vector<McpInfo> parse_mcp_servers(const json& value, std::string_view scope) {
  std::vector<McpInfo> out;
  if (!value.is_object()) return out;
  auto servers = value.find("mcpServers");
  if (servers == value.end() || !servers->is_object()) return out;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    McpInfo info{it.key(), {}, {}, std::string(scope), true};
    const json& server = it.value();
    if (server.is_object()) {
      if (auto c = server.find("command"); c != server.end() && c->is_string())
        info.command = c->get<std::string>();
      if (auto a = server.find("args"); a != server.end()) info.args = dump_json(*a);
      if (auto d = server.find("disabled"); d != server.end() && d->is_boolean())
        info.enabled = !d->get<bool>();
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<McpInfo> get_mcps() {
  std::vector<McpInfo> out =
      parse_mcp_servers(read_json_file(mcp_file_for_scope("global")), "global");
  for (auto& m : parse_mcp_servers(read_json_file(mcp_file_for_scope("project")), "project"))
    out.push_back(std::move(m));
  return out;
}

Status save_mcp(std::string_view name, std::string_view command,
                const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                std::string_view scope) {
  fs::path path = mcp_file_for_scope(scope);
  return update_json_object_file(path, std::nullopt, [&](json& object) {
    json* servers = nullptr;
    if (Status found = servers_of(object, path, true, servers); !found) return found;
    json server = json::object();
    server["args"] = args;
    server["command"] = command;
    if (!env.empty()) server["env"] = env;
    (*servers)[std::string(name)] = std::move(server);
    return Status();
  });
}

Status delete_mcp(std::string_view name, std::string_view scope) {
  fs::path path = mcp_file_for_scope(scope);
  return update_json_object_file(path, "Config file not found", [&](json& object) {
    json* servers = nullptr;
    if (Status found = servers_of(object, path, false, servers); !found) return found;
    if (servers) servers->erase(std::string(name));
    return Status();
  });
}

} // namespace mirevolt
