#include "app/dispatcher.hpp"

#include <future>
#include <limits>

namespace mirevolt {

using enum RunMode;

const std::array<CommandSpec, 92> kCommandTable = {{
    {"get_e2e_runtime", Inline},
    {"set_e2e_fixture", Inline},
    {"clear_e2e_fixture", Inline},
    {"get_config", Inline},
    {"save_config_cmd", Inline},
    {"get_sessions_cmd", Spawned},
    {"detect_installed_agents_cmd", Spawned},
    {"pty_spawn", Inline},
    {"pty_write", Inline},
    {"pty_resize", Inline},
    {"pty_kill", Inline},
    {"list_running_terminals", Inline},
    {"get_pty_output_buffer", Inline},
    {"start_remote_host", Spawned},
    {"get_remote_host_status", Inline},
    {"stop_remote_host", Inline},
    {"get_skills_cmd", Inline},
    {"get_mcps_cmd", Inline},
    {"get_memory_files_cmd", Inline},
    {"get_agent_settings_cmd", Inline},
    {"read_file_cmd", Inline},
    {"save_file_cmd", Inline},
    {"delete_skill_cmd", Inline},
    {"save_mcp_cmd", Inline},
    {"delete_mcp_cmd", Inline},
    {"get_hooks_cmd", Inline},
    {"set_agent_setting", Inline},
    {"open_new_window", Inline},
    {"send_notification", Inline},
    {"get_git_branch", Spawned},
    {"get_github_info_cmd", Inline},
    {"get_usage_stats_cmd", Inline},
    {"get_project_info_cmd", Inline},
    {"get_custom_workflows_cmd", Inline},
    {"save_custom_workflows_cmd", Inline},
    {"get_workspace_projects_cmd", Inline},
    {"get_sessions_for_project_cmd", Inline},
    {"get_workspace_files_cmd", Inline},
    {"detect_workspaces", Inline},
    {"launch_pinned_workspaces", Inline},
    {"get_agent_account_cmd", Spawned},
    {"export_session_cmd", Inline},
    {"get_tunnel_status", Inline},
    {"start_tunnel", Spawned},
    {"stop_tunnel", Inline},
    {"download_cloudflared", Spawned},
    {"set_remote_password", Inline},
    {"clear_remote_password", Inline},
    {"get_remote_auth_info", Inline},
    {"cloud_sign_in", Spawned},
    {"cloud_sign_out", Inline},
    {"get_cloud_status", Inline},
    {"controller_sign_in", Spawned},
    {"controller_step_up", Spawned},
    {"controller_sign_out", Inline},
    {"get_controller_status", Inline},
    {"get_pending_rotations", Spawned},
    {"approve_pending_rotation", Spawned},
    {"reject_pending_rotation", Spawned},
    {"get_controller_devices", Spawned},
    {"revoke_controller_device", Spawned},
    {"get_org_context", Spawned},
    {"get_org_members", Spawned},
    {"get_org_security_policy", Spawned},
    {"get_audit_events", Spawned},
    {"get_relay_status", Inline},
    {"get_cloud_devices", Spawned},
    {"quit_app", Inline},
    {"update_tray_tooltip", Inline},
    {"get_home_dir", Inline},
    {"get_usage_cmd", Inline},
    {"get_cloud_devices_ticket", Spawned},
    {"kick_client", Inline},
    {"get_host_os_cmd", Inline},
    {"relay_client_connect", Spawned},
    {"relay_client_invoke", Spawned},
    {"relay_client_listen", Spawned},
    {"relay_client_disconnect", Spawned},
    {"list_dispatch_runs", Spawned},
    {"create_dispatch_run", Spawned},
    {"get_dispatch_run", Spawned},
    {"update_dispatch_run_status", Spawned},
    {"update_dispatch_target_run", Spawned},
    {"list_target_groups", Spawned},
    {"create_target_group", Spawned},
    {"delete_target_group", Spawned},
    {"list_saved_snippets", Spawned},
    {"create_saved_snippet", Spawned},
    {"delete_saved_snippet", Spawned},
    {"get_instance_tags", Spawned},
    {"update_instance_tags", Spawned},
    {"update_org_security_policy", Spawned},
}};

namespace {

std::optional<size_t> index_of(std::string_view name) {
  for (size_t i = 0; i < kCommandTable.size(); ++i)
    if (kCommandTable[i].name == name) return i;
  return std::nullopt;
}

std::string describe(const json& v) {
  switch (v.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  case json::value_t::number_integer:
  case json::value_t::number_unsigned:
    return "integer `" + v.dump() + "`";
  case json::value_t::number_float:
    return "floating point `" + v.dump() + "`";
  case json::value_t::string:
    return "string " + dump_json(v);
  case json::value_t::array:
    return "sequence";
  case json::value_t::object:
    return "map";
  default:
    return v.type_name();
  }
}

// An integer value within [lo, hi]; false for fractions, other types and out-of-range values.
bool integer_in(const json& v, int64_t lo, int64_t hi, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return false;
    out = n;
    return true;
  }
  return false;
}

} // namespace

const json* Call::find(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

const json& Call::required(std::string_view key) const {
  const json* v = find(key);
  if (!v)
    throw ArgumentError("invalid args `" + std::string(key) + "` for command `" +
                        std::string(command_) + "`: command " + std::string(command_) +
                        " missing required key " + std::string(key));
  return *v;
}

void Call::type_error(std::string_view key, std::string_view mismatch) const {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" +
                      std::string(command_) + "`: " + std::string(mismatch));
}

std::string Call::string(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_string()) type_error(key, "invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

uint16_t Call::u16(std::string_view key) const {
  const json& v = required(key);
  int64_t n = 0;
  if (!integer_in(v, 0, 65535, n)) {
    bool number = v.is_number_integer() || v.is_number_unsigned();
    type_error(key,
               (number ? "invalid value: " : "invalid type: ") + describe(v) + ", expected u16");
  }
  return static_cast<uint16_t>(n);
}

json Call::value(std::string_view key) const {
  return required(key);
}

json Call::array(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_array()) type_error(key, "invalid type: " + describe(v) + ", expected a sequence");
  return v;
}

std::vector<std::string> Call::string_list(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_array()) type_error(key, "invalid type: " + describe(v) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) type_error(key, "invalid type: " + describe(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> Call::string_map(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_object()) type_error(key, "invalid type: " + describe(v) + ", expected a map");
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) type_error(key, "invalid type: " + describe(*it) + ", expected a string");
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

std::optional<std::string> Call::opt_string(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) type_error(key, "invalid type: " + describe(*v) + ", expected a string");
  return v->get<std::string>();
}

std::optional<int32_t> Call::opt_i32(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  int64_t n = 0;
  if (!integer_in(*v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), n))
    type_error(key, "invalid value: " + describe(*v) + ", expected i32");
  return static_cast<int32_t>(n);
}

std::optional<uint32_t> Call::opt_u32(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  int64_t n = 0;
  if (!integer_in(*v, 0, std::numeric_limits<uint32_t>::max(), n))
    type_error(key, "invalid value: " + describe(*v) + ", expected u32");
  return static_cast<uint32_t>(n);
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Answer run_body(const CommandBody& body, std::string_view name, const json& payload,
                const DispatchContext& ctx) {
  try {
    Call call(name, payload, ctx);
    return body(call);
  } catch (const ArgumentError& e) {
    return Answer::fail(e.what());
  } catch (const std::exception& e) {
    return Answer::fail(std::string(name) + " failed: " + e.what());
  } catch (...) {
    return Answer::fail(std::string(name) + " failed");
  }
}

Dispatcher::Dispatcher(DispatchContext ctx) : ctx_(std::move(ctx)) {}

void Dispatcher::add(std::string_view name, CommandBody body) {
  auto i = index_of(name);
  if (!i) throw std::logic_error("not a command of the table: " + std::string(name));
  bodies_[*i] = std::move(body);
}

bool Dispatcher::has(std::string_view name) const {
  auto i = index_of(name);
  return i && bodies_[*i];
}

bool Dispatcher::dispatch(Invocation inv) {
  auto i = index_of(inv.command);
  if (!i || !bodies_[*i]) return false;
  const CommandBody* body = &bodies_[*i];
  auto job = [this, body, inv = std::move(inv)]() mutable {
    Answer a = run_body(*body, inv.command, inv.payload, ctx_);
    if (a.kind != Answer::Kind::None && inv.reply) inv.reply(std::move(a));
  };
  if (kCommandTable[*i].mode == RunMode::Inline)
    ctx_.runtime->run_serial(std::move(job));
  else
    ctx_.runtime->spawn_blocking(std::move(job));
  return true;
}

void Dispatcher::dispatch_or_not_found(Invocation inv) {
  std::string name = inv.command;
  auto reply = inv.reply;
  if (!dispatch(std::move(inv)) && reply) reply(Answer::fail(command_not_found_text(name)));
}

Answer Dispatcher::run_here(std::string_view name, const json& payload) const {
  auto i = index_of(name);
  if (!i || !bodies_[*i]) return Answer::fail(command_not_found_text(name));
  return run_body(bodies_[*i], name, payload, ctx_);
}

Answer Dispatcher::call(std::string_view name, json payload) {
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  dispatch_or_not_found(
      {std::string(name), std::move(payload), [done](Answer a) { done->set_value(std::move(a)); }});
  return fut.get();
}

} // namespace mirevolt
