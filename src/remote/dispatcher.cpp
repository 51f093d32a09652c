#include "remote/dispatcher.hpp"

#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "cloud/device_token.hpp"
#include "commands/registry.hpp"
#include "pty/service.hpp"
#include "remote/clients.hpp"
#include "remote/clipboard.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <unordered_map>

namespace mirevolt {
namespace {

constexpr const char* kNotRemote = "Not available in remote mode";

// The members a remote caller may change through save_config_cmd; never a remote-access or
// cloud member.
constexpr std::string_view kRemoteConfigKeys[] = {
    "skipPermissions",  "workspaceRoot", "openSessions",   "hideSettingsToast",
    "gridCols",         "gridRows",      "pinnedSessions", "workspacePaths",
    "pinnedWorkspaces", "defaultAgent",  "updateChannel"};

struct MissingArg {
  std::string key;
};

enum class Arg { Str, U16 };
struct ArgSpec {
  std::string_view key;
  Arg kind;
};

class RemoteCall {
public:
  RemoteCall(std::string_view name, const json& args, const DispatchContext& ctx)
      : name_(name), args_(args), ctx_(ctx) {}

  const json* member(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  std::string str(std::string_view key) const {
    const json* v = member(key);
    if (!v || !v->is_string()) throw MissingArg{std::string(key)};
    return v->get<std::string>();
  }
  // The desktop's range: 0 to 65535, whole numbers only; never the low 16 bits of a larger one.
  uint16_t u16(std::string_view key) const {
    const json* v = member(key);
    if (v && v->is_number_unsigned() && v->get<uint64_t>() <= 65535)
      return static_cast<uint16_t>(v->get<uint64_t>());
    if (v && v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= 0 &&
        v->get<int64_t>() <= 65535)
      return static_cast<uint16_t>(v->get<int64_t>());
    throw MissingArg{std::string(key)};
  }
  void check(std::initializer_list<ArgSpec> specs) const {
    for (const auto& s : specs)
      s.kind == Arg::Str ? (void)str(s.key) : (void)u16(s.key);
  }

  const json& args() const { return args_; }
  AppState& state() const { return *ctx_.state; }
  const AppStatePtr& state_ptr() const { return ctx_.state; }
  AppHandle& app() const { return *ctx_.app; }

  // The desktop command of this name, run on this thread with `payload` (the call's own
  // arguments unless given).
  Result<json> desktop(std::string_view name) const { return desktop(name, args_); }
  Result<json> desktop(std::string_view name, const json& payload) const;

private:
  std::string_view name_;
  const json& args_;
  const DispatchContext& ctx_;
};

const std::unordered_map<std::string_view, CommandBody>& desktop_bodies() {
  static const auto bodies = [] {
    std::unordered_map<std::string_view, CommandBody> m;
    for (auto& c : all_commands())
      if (c.body) m.emplace(c.name, std::move(c.body));
    return m;
  }();
  return bodies;
}

Result<json> from_answer(Answer a) {
  if (!a.is_ok()) return failure(std::move(a.error));
  return json(a.value); // sorted keys, at every depth
}

Result<json> RemoteCall::desktop(std::string_view name, const json& payload) const {
  const auto& bodies = desktop_bodies();
  auto it = bodies.find(name);
  if (it == bodies.end()) return failure("Unknown command: " + std::string(name));
  return from_answer(
      run_body(it->second, name, payload.is_object() ? payload : json::object(), ctx_));
}

// The remote answer of a command that reports only success: true.
Result<json> done(Result<json> r) {
  if (r) return true;
  return r;
}

Result<json> desktop_done(RemoteCall& c, std::string_view name) {
  return done(c.desktop(name));
}

// `error` with `from` at its start replaced by `to`.
Result<json> reworded(Result<json> r, std::string_view from, std::string_view to) {
  if (r || !r.error().starts_with(from)) return r;
  return failure(std::string(to) + r.error().substr(from.size()));
}

struct RemoteCommand {
  std::string_view name;
  std::vector<ArgSpec> args;                     // read in order before the body runs
  std::function<Result<json>(RemoteCall&)> body; // none: the desktop body of the same name
};

Result<json> get_config(RemoteCall&) {
  json j = json(config_to_json(load_config()));
  // The hash never leaves the machine; get_remote_auth_info tells whether one is set.
  j["remotePassword"] = nullptr;
  return j;
}

Result<json> save_config(RemoteCall& c) {
  const json* data = c.member("data");
  const json& source = data ? *data : c.args();
  json allowed = json::object();
  if (source.is_object())
    for (std::string_view key : kRemoteConfigKeys)
      if (auto it = source.find(key); it != source.end()) allowed[std::string(key)] = *it;
  if (auto err = update_config([&](Config& cfg) { merge_config(cfg, allowed); }))
    return failure(*err);
  return true;
}

Result<json> pty_get_size(RemoteCall& c) {
  std::string id = c.str("termId");
  auto sessions = c.state().pty_sessions.lock();
  auto it = sessions->find(id);
  if (it == sessions->end()) return failure(kTerminalNotFound);
  return json{{"cols", it->second->size.cols}, {"rows", it->second->size.rows}};
}

Result<json> list_clients(RemoteCall& c) {
  json out = json::array();
  auto clients = c.state().remote_clients.lock();
  for (const auto& [id, client] : *clients)
    out.push_back(json(remote_client_info(id, *client)));
  return out;
}

Result<json> delete_skill(RemoteCall& c) {
  std::string path = c.str("path");
  Result<json> r = c.desktop("delete_skill_cmd");
  if (r) return true;
  const std::string& e = r.error();
  if (e.starts_with("Skill directory not found: ")) return r;
  // A path outside the trees and a directory that is no skill are both refusals.
  if (e.starts_with("Access denied: ") || e == "Failed to delete skill: not a skill directory")
    return failure("Access denied: " + path);
  return reworded(std::move(r), "Failed to delete skill: ", "");
}

Result<json> save_mcp(RemoteCall& c) {
  c.check({{"name", Arg::Str}, {"command", Arg::Str}});
  json payload = c.args();
  const json* args = c.member("args");
  bool args_ok =
      args && args->is_array() &&
      std::all_of(args->begin(), args->end(), [](const json& e) { return e.is_string(); });
  if (!args_ok) payload["args"] = json::array();
  const json* env = c.member("env");
  bool env_ok = env && env->is_object() &&
                std::all_of(env->begin(), env->end(), [](const json& e) { return e.is_string(); });
  if (!env_ok) payload["env"] = json::object();
  c.check({{"scope", Arg::Str}});
  return done(c.desktop("save_mcp_cmd", payload));
}

Result<json> set_agent_setting(RemoteCall& c) {
  c.check({{"key", Arg::Str}});
  json payload = c.args();
  if (!c.member("value")) payload["value"] = nullptr;
  c.check({{"scope", Arg::Str}});
  return done(c.desktop("set_agent_setting", payload));
}

Result<json> save_workflows(RemoteCall& c) {
  json payload = c.args().is_object() ? c.args() : json::object();
  if (!payload.contains("workflows") || !payload["workflows"].is_array())
    payload["workflows"] = json::array();
  Result<json> r = c.desktop("save_custom_workflows_cmd", payload);
  if (r) return true;
  return reworded(std::move(r), "Failed to write workflows: ", "");
}

Result<json> open_window(RemoteCall& c) {
  c.check({{"workspace", Arg::Str}});
  return reworded(c.desktop("open_new_window"),
                  "Failed to launch new window: ", "Failed to launch: ");
}

// Proves that this instance can obtain its device access token; the token itself never
// leaves the machine.
Result<json> devices_ticket(RemoteCall& c) {
  std::string instance_id = c.str("instanceId");
  auto token = cloud_device_access_token(c.state());
  if (!token) return failure(std::move(token).error());
  return json{{"instanceId", instance_id}};
}

Result<json> get_clipboard(RemoteCall&) {
  auto text = clipboard_get_text();
  if (!text) return failure(std::move(text).error());
  return json(std::move(*text));
}

Result<json> set_clipboard(RemoteCall& c) {
  std::string text = c.str("text");
  if (Status done = clipboard_set_text(std::move(text)); !done) return failure(done.error());
  return true;
}

// The browser's copy of the desktop interface has no shell to ask for the version.
Result<json> app_version(RemoteCall&) {
  return json(MIREVOLT_VERSION);
}

Result<json> refused(RemoteCall&) {
  return failure(kNotRemote);
}

template <auto Value> Result<json> answers(RemoteCall&) {
  return json(Value);
}
Result<json> answers_null(RemoteCall&) {
  return json(nullptr);
}

const std::vector<RemoteCommand>& remote_table() {
  using enum Arg;
  static const std::vector<RemoteCommand> table = {
      {"get_config", {}, get_config},
      {"save_config_cmd", {}, save_config},
      {"get_sessions_cmd", {}, {}},
      {"pty_spawn", {{"cwd", Str}, {"command", Str}}, {}},
      {"pty_write", {{"termId", Str}, {"data", Str}}, {}},
      {"pty_resize", {{"termId", Str}, {"rows", U16}, {"cols", U16}}, {}},
      {"pty_get_size", {{"termId", Str}}, pty_get_size},
      {"list_running_terminals", {}, {}},
      {"get_pty_output_buffer", {{"termId", Str}}, {}},
      {"pty_kill", {{"termId", Str}}, {}},
      {"list_clients", {}, list_clients},
      {"kick_client", {{"clientId", Str}}, {}},
      {"get_remote_host_status", {}, {}},
      {"start_remote_host", {}, refused},
      {"stop_remote_host", {}, refused},
      {"start_tunnel", {}, refused},
      {"stop_tunnel", {}, refused},
      {"download_cloudflared", {}, refused},
      {"get_tunnel_status", {}, {}},
      {"get_skills_cmd", {}, {}},
      {"get_mcps_cmd", {}, {}},
      {"get_memory_files_cmd", {}, {}},
      {"get_agent_settings_cmd", {}, {}},
      {"get_hooks_cmd", {}, {}},
      {"read_file_cmd", {{"path", Str}}, {}},
      {"save_file_cmd",
       {{"path", Str}, {"content", Str}},
       [](RemoteCall& c) { return desktop_done(c, "save_file_cmd"); }},
      {"delete_skill_cmd", {{"path", Str}}, delete_skill},
      {"save_mcp_cmd", {}, save_mcp},
      {"delete_mcp_cmd",
       {{"name", Str}, {"scope", Str}},
       [](RemoteCall& c) { return desktop_done(c, "delete_mcp_cmd"); }},
      {"set_agent_setting", {}, set_agent_setting},
      {"get_git_branch", {}, {}},
      {"get_home_dir", {}, {}},
      {"get_host_os_cmd", {}, {}},
      {"get_github_info_cmd", {{"workspace", Str}}, {}},
      {"get_usage_stats_cmd", {}, {}},
      {"get_usage_cmd", {}, {}},
      {"get_project_info_cmd", {{"workspace", Str}}, {}},
      {"get_custom_workflows_cmd", {}, {}},
      {"save_custom_workflows_cmd", {}, save_workflows},
      {"get_workspace_projects_cmd", {}, {}},
      {"get_sessions_for_project_cmd", {{"projectPath", Str}}, {}},
      {"get_workspace_files_cmd", {}, {}},
      {"detect_workspaces", {}, {}},
      {"get_agent_account_cmd", {}, {}},
      {"export_session_cmd", {{"sessionId", Str}}, {}},
      {"open_new_window", {}, open_window},
      {"send_notification", {}, answers_null},
      {"launch_pinned_workspaces", {}, answers<false>},
      {"update_tray_tooltip", {}, answers_null},
      {"set_remote_password", {{"password", Str}}, {}},
      {"clear_remote_password", {}, {}},
      {"get_remote_auth_info", {}, {}},
      {"get_cloud_status", {}, {}},
      {"cloud_sign_out", {}, {}},
      {"get_cloud_devices_ticket", {}, devices_ticket},
      {"get_clipboard", {}, get_clipboard},
      {"set_clipboard", {}, set_clipboard},
      {"get_app_version", {}, app_version},
  };
  return table;
}

} // namespace

std::vector<std::string_view> remote_command_names() {
  std::vector<std::string_view> names;
  for (const auto& row : remote_table())
    names.push_back(row.name);
  return names;
}

Result<json> remote_proxy_dispatch(const AppStatePtr& state, std::string_view command,
                                   const json& args, const AppHandlePtr& app) {
  for (const auto& row : remote_table()) {
    if (row.name != command) continue;
    DispatchContext ctx{state, app, nullptr};
    RemoteCall call(row.name, args, ctx);
    try {
      for (const auto& spec : row.args)
        spec.kind == Arg::Str ? (void)call.str(spec.key) : (void)call.u16(spec.key);
      return row.body ? row.body(call) : call.desktop(row.name);
    } catch (const MissingArg& missing) {
      return failure("Missing arg: " + missing.key);
    }
  }
  return failure("Unknown command: " + std::string(command));
}

void remote_dispatch_blocking(boost::asio::thread_pool& pool, AppStatePtr state, AppHandlePtr app,
                              std::string command, json args,
                              std::function<void(Result<json>)> done) {
  boost::asio::post(pool,
                    [state = std::move(state), app = std::move(app), command = std::move(command),
                     args = std::move(args), done = std::move(done)]() mutable {
                      Result<json> r = failure("");
                      try {
                        r = remote_proxy_dispatch(state, command, args, app);
                      } catch (const std::exception& e) {
                        r = failure("Command " + command + " failed: " + e.what());
                      }
                      app.reset();
                      done(std::move(r));
                    });
}

} // namespace mirevolt
