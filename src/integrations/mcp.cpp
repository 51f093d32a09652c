/*
 * Lists, adds and removes MCP server entries in the agent's JSON files for the workspace root of
 * the loaded configuration. files_for derives the file paths and the workspace's "projects" keys.
 * get_mcps parses every file and keeps, for each name, only the entries from its best-ranked
 * source. Writes go through update_json_object_file with a JsonRewrite chosen by rewrite_for, and
 * servers_of refuses to edit a file whose "mcpServers" is not an object. delete_mcp removes the
 * name from each file of the scope that holds it, and otherwise falls back to rewriting the
 * scope's main file.
 */
#include "integrations/mcp.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "base/record_json.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/agent_json.hpp"

#include <unordered_map>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

// The servers object of a file's object; an error when "mcpServers" is there but no object.
Status servers_of(json& object, const fs::path& path, bool add, json*& servers) {
  // The out pointer is reset first, so it is null both when the member is absent without `add` and
  // on the error path.
  servers = nullptr;
  auto it = object.find("mcpServers");
  if (it == object.end()) {
    // With `add`, an absent member is created as an empty object inside the caller's object, and
    // the pointer refers to that new member.
    if (add) servers = &(object["mcpServers"] = json::object());
    return {};
  }
  if (!it->is_object())
    return failure("\"mcpServers\" in " + path.string() +
                   " is not an object; the file was left unchanged");
  servers = &*it;
  return {};
}

// A server the agent starts as a program ("type" absent or "stdio"), as opposed to a URL.
bool is_program_server(const json& server) {
  if (!server.is_object()) return false;
  auto type = server.find("type");
  // Any "type" other than the string "stdio", whether "http" or even a number, counts as a URL
  // server here.
  return type == server.end() || *type == "stdio";
}

// The "projects" entry of the workspace in the agent's user file, by the workspace root as
// written or resolved (the agent keys it by the resolved folder it runs in).
std::vector<std::string> local_keys(const std::string& root) {
  std::vector<std::string> keys;
  if (root.empty()) return keys;
  std::error_code ec;
  // For "/work/proj/", the trailing slash is dropped to give "/work/proj"; the size check keeps
  // "/" intact. If /work is a link to /data, canonical adds "/data/proj" as a second key.
  fs::path abs = fs::absolute(root, ec).lexically_normal();
  std::string plain = abs.string();
  if (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  keys.push_back(plain);
  fs::path resolved = fs::canonical(abs, ec);
  // The resolved form is added only when it resolves and differs, so the list holds one or two
  // keys, with the written form first.
  if (!ec && resolved.string() != plain) keys.push_back(resolved.string());
  return keys;
}

json* local_entry(json& user_file, const std::vector<std::string>& keys) {
  auto projects = user_file.find("projects");
  if (projects == user_file.end() || !projects->is_object()) return nullptr;
  for (const auto& key : keys)
    if (auto p = projects->find(key); p != projects->end() && p->is_object()) return &*p;
  return nullptr;
}

bool has_server(const json& holder, std::string_view name) {
  if (!holder.is_object()) return false;
  auto servers = holder.find("mcpServers");
  return servers != holder.end() && servers->is_object() && servers->contains(std::string(name));
}

McpFiles files_for(const std::string& root) {
  fs::path ws(root);
  fs::path home = home_dir();
  return {.user = (home.empty() ? fs::path() : home) / ".claude.json",
          .project = ws / ".mcp.json",
          .legacy_global = global_agent_dir() / "config.json",
          .legacy_project = ws / ".claude" / "settings.local.json",
          .local_keys = local_keys(root)};
}

// The agent's user file is private and rewritten by the agent itself while it runs.
JsonRewrite rewrite_for(const McpFiles& files, const fs::path& path) {
  JsonRewrite how;
  if (path == files.user) {
    // Only the user file gets mode 0600 for a new file and the agent lock; the project and older
    // files use the default JsonRewrite.
    how.new_file_mode = 0600;
    how.agent_lock = true;
  }
  return how;
}

Status remove_server(const fs::path& path, const JsonRewrite& how, std::string_view name,
                     const std::vector<std::string>* keys) {
  return update_json_object_file(path, how, [&](json& object) {
    json* holder = &object;
    // With keys, the servers live in the workspace's "projects" entry; a user file without that
    // entry is left unchanged and the result is success.
    if (keys && !(holder = local_entry(object, *keys))) return Status();
    json* servers = nullptr;
    if (Status found = servers_of(*holder, path, false, servers); !found) return found;
    // Erasing an absent name changes nothing, and without a "mcpServers" member `servers` stays
    // null, so the object is untouched.
    if (servers) servers->erase(std::string(name));
    return Status();
  });
}

} // namespace

ordered_json to_json(const McpInfo& info) {
  static constexpr auto kFields =
      std::tuple{field("name", &McpInfo::name), field("command", &McpInfo::command),
                 field("args", &McpInfo::args), field("scope", &McpInfo::scope),
                 field("enabled", &McpInfo::enabled)};
  return fields_to_json(info, kFields);
}

McpFiles mcp_files() {
  return files_for(load_config().workspaceRoot);
}

fs::path mcp_file_for_scope(std::string_view scope) {
  McpFiles files = mcp_files();
  return scope == "global" ? files.user : files.project;
}

std::vector<McpInfo> parse_mcp_servers(const json& value, std::string_view scope) {
  std::vector<McpInfo> out;
  if (!value.is_object()) return out;
  auto servers = value.find("mcpServers");
  if (servers == value.end() || !servers->is_object()) return out;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    // A server whose value is not an object is still listed by name, with an empty command and
    // args and enabled set to true.
    McpInfo info{it.key(), {}, {}, std::string(scope), true};
    const json& server = it.value();
    if (server.is_object()) {
      if (auto c = server.find("command"); c != server.end() && c->is_string())
        info.command = c->get<std::string>();
      // "args" is stored as compact JSON text of whatever it holds, not only of arrays.
      if (auto a = server.find("args"); a != server.end()) info.args = dump_json(*a);
      // Only a boolean "disabled" counts; a string "true" leaves the server enabled.
      if (auto d = server.find("disabled"); d != server.end() && d->is_boolean())
        info.enabled = !d->get<bool>();
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<McpInfo> get_mcps() {
  McpFiles files = mcp_files();
  json user = read_json_file(files.user);
  json* local = user.is_object() ? local_entry(user, files.local_keys) : nullptr;
  // In listing order, each with the rank of the agent's choice among servers of one name:
  // local scope first, then the project's file, then user scope, then the older files.
  struct Source {
    std::vector<McpInfo> servers;
    int rank;
  };
  Source sources[] = {
      {parse_mcp_servers(user, "global"), 2},
      {parse_mcp_servers(read_json_file(files.project), "project"), 1},
      {local ? parse_mcp_servers(*local, "project") : std::vector<McpInfo>{}, 0},
      {parse_mcp_servers(read_json_file(files.legacy_global), "global"), 3},
      {parse_mcp_servers(read_json_file(files.legacy_project), "project"), 4},
  };
  std::unordered_map<std::string, int> chosen;
  // Lower rank wins. For example, if "db" is in the user file (rank 2) and the project file (rank
  // 1), chosen["db"] becomes 1. The second pass then emits only the project's entry, in listing
  // order rather than rank order.
  for (const Source& s : sources)
    for (const McpInfo& m : s.servers)
      if (auto [it, added] = chosen.try_emplace(m.name, s.rank); !added && s.rank < it->second)
        it->second = s.rank;
  std::vector<McpInfo> out;
  for (Source& s : sources)
    for (McpInfo& m : s.servers)
      if (chosen[m.name] == s.rank) out.push_back(std::move(m));
  return out;
}

Status save_mcp(std::string_view name, std::string_view command,
                const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                std::string_view scope) {
  McpFiles files = mcp_files();
  // Any scope other than "global" writes the project file, never the local-scope entry inside the
  // user file.
  fs::path path = scope == "global" ? files.user : files.project;
  return update_json_object_file(path, rewrite_for(files, path), [&](json& object) {
    json* servers = nullptr;
    if (Status found = servers_of(object, path, true, servers); !found) return found;
    json server = json::object();
    // The agent's own members of the same server (such as "type") stay.
    if (auto old = servers->find(std::string(name));
        old != servers->end() && is_program_server(*old)) {
      server = std::move(*old);
      // Erasing these four members means that saving without env removes the old "env", and
      // dropping "disabled" re-enables the server.
      for (const char* member : {"args", "command", "env", "disabled"})
        server.erase(member);
    }
    server["args"] = args;
    server["command"] = command;
    // An empty env map writes no "env" member at all.
    if (!env.empty()) server["env"] = env;
    (*servers)[std::string(name)] = std::move(server);
    return Status();
  });
}

Status delete_mcp(std::string_view name, std::string_view scope) {
  McpFiles files = mcp_files();
  bool global = scope == "global";
  fs::path primary = global ? files.user : files.project;
  // Every file of the scope that lists the name, so the server is gone from the list.
  struct Holder {
    const fs::path* path;
    const std::vector<std::string>* keys; // the user file's entry of the workspace
  };
  std::vector<Holder> holders;
  if (global) {
    holders = {{&files.user, nullptr}, {&files.legacy_global, nullptr}};
  } else {
    // For project scope, the user file is visited with the local keys, so its workspace entry
    // under "projects" is searched instead of its top-level servers.
    holders = {{&files.project, nullptr},
               {&files.user, &files.local_keys},
               {&files.legacy_project, nullptr}};
  }
  bool removed = false;
  for (const Holder& h : holders) {
    // Each file is read first so that only files that actually list the name are rewritten. The
    // first failed removal returns at once, and files already changed stay changed.
    json value = read_json_file(*h.path);
    json* holder = &value;
    if (h.keys) holder = value.is_object() ? local_entry(value, *h.keys) : nullptr;
    if (!holder || !has_server(*holder, name)) continue;
    if (Status done = remove_server(*h.path, rewrite_for(files, *h.path), name, h.keys); !done)
      return done;
    removed = true;
  }
  if (removed) return {};
  JsonRewrite how = rewrite_for(files, primary);
  // This point is reached only when no file listed the name; the fallback uses the top-level
  // servers of the scope's main file, without local keys.
  how.missing_text = "Config file not found";
  return remove_server(primary, how, name, nullptr);
}

} // namespace mirevolt
