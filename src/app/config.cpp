#include "app/config.hpp"

#include "app/e2e.hpp"
#include "base/atomic_file.hpp"
#include "base/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}

std::mutex search_start_mutex;
fs::path search_start_override;

fs::path search_start() {
  {
    std::lock_guard g(search_start_mutex);
    if (!search_start_override.empty()) return search_start_override;
  }
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return ".";
  return exe->parent_path();
}

// A candidate counts when it exists; one owned by another user or writable by group or
// others is passed over, so a planted file cannot steer the workspace or receive secrets.
enum class Candidate { Missing, Usable, Untrusted };
Candidate inspect(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return Candidate::Missing;
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) return Candidate::Untrusted;
  return Candidate::Usable;
}

template <class T> bool read_opt_string(const json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  }
  return true;
}

bool read_string_list(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

template <class U> bool read_unsigned(const json& v, U& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<U>::max()) return false;
    out = static_cast<U>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<U>::max()) return false;
    out = static_cast<U>(n);
    return true;
  }
  return false;
}

fs::path invalid_copy_path(const fs::path& path) {
  return path.string() + ".invalid";
}

} // namespace

std::optional<std::vector<OpenSession>> open_sessions_from_json(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<OpenSession> out;
  for (const auto& e : value) {
    OpenSession s;
    if (e.is_object()) {
      auto get = [&](const char* k, std::string& dst) {
        auto it = e.find(k);
        if (it == e.end() || !it->is_string()) return false;
        dst = it->get<std::string>();
        return true;
      };
      if (!get("sessionId", s.sessionId) || !get("name", s.name) || !get("cwd", s.cwd))
        return std::nullopt;
    } else if (e.is_array()) {
      if (e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string())
        return std::nullopt;
      s = {e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()};
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string_view to_string(RemoteExposureMode mode) {
  switch (mode) {
  case RemoteExposureMode::Lan:
    return "lan";
  case RemoteExposureMode::TunnelOnly:
    return "tunnelOnly";
  default:
    return "loopbackOnly";
  }
}

std::optional<RemoteExposureMode> remote_exposure_mode_from(std::string_view text) {
  if (text == "loopbackOnly") return RemoteExposureMode::LoopbackOnly;
  if (text == "lan") return RemoteExposureMode::Lan;
  if (text == "tunnelOnly") return RemoteExposureMode::TunnelOnly;
  return std::nullopt;
}

std::string default_agent() {
  return "claude";
}

ordered_json config_to_json(const Config& c) {
  auto opt = [](const auto& v) -> ordered_json {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json sessions = ordered_json::array();
  for (const auto& s : c.openSessions) {
    ordered_json o;
    o["sessionId"] = s.sessionId;
    o["name"] = s.name;
    o["cwd"] = s.cwd;
    sessions.push_back(std::move(o));
  }
  ordered_json j;
  j["workspaceRoot"] = c.workspaceRoot;
  j["skipPermissions"] = c.skipPermissions;
  j["openSessions"] = std::move(sessions);
  j["hideSettingsToast"] = c.hideSettingsToast;
  j["gridCols"] = c.gridCols;
  j["gridRows"] = c.gridRows;
  j["pinnedSessions"] = c.pinnedSessions;
  j["workspacePaths"] = c.workspacePaths;
  j["pinnedWorkspaces"] = c.pinnedWorkspaces;
  j["remotePassword"] = opt(c.remotePassword);
  j["remoteSessionExpiry"] = c.remoteSessionExpiry;
  j["remoteExposureMode"] = to_string(c.remoteExposureMode);
  j["remoteAllowedOrigins"] = c.remoteAllowedOrigins;
  j["updateChannel"] = c.updateChannel;
  j["cloudInstanceId"] = opt(c.cloudInstanceId);
  j["cloudUserEmail"] = opt(c.cloudUserEmail);
  j["cloudEnabled"] = c.cloudEnabled;
  j["cloudControllerDeviceId"] = opt(c.cloudControllerDeviceId);
  j["cloudControllerEmail"] = opt(c.cloudControllerEmail);
  j["cloudControllerName"] = opt(c.cloudControllerName);
  j["cloudControllerType"] = opt(c.cloudControllerType);
  j["cloudControllerDisplayName"] = opt(c.cloudControllerDisplayName);
  j["cloudControllerPlatform"] = opt(c.cloudControllerPlatform);
  j["cloudControllerEnabled"] = c.cloudControllerEnabled;
  j["cloudControllerOrgId"] = opt(c.cloudControllerOrgId);
  j["cloudControllerOrgName"] = opt(c.cloudControllerOrgName);
  j["cloudControllerOrgRole"] = opt(c.cloudControllerOrgRole);
  j["cloudControllerOrgType"] = opt(c.cloudControllerOrgType);
  j["cloudControllerBillingModel"] = opt(c.cloudControllerBillingModel);
  j["cloudControllerOwnershipModel"] = opt(c.cloudControllerOwnershipModel);
  j["cloudControllerEffectivePlan"] = opt(c.cloudControllerEffectivePlan);
  j["cloudControllerEffectivePlanSource"] = opt(c.cloudControllerEffectivePlanSource);
  j["cloudControllerEnforcedPlan"] = opt(c.cloudControllerEnforcedPlan);
  j["cloudControllerPlanModelAligned"] = opt(c.cloudControllerPlanModelAligned);
  j["defaultAgent"] = c.defaultAgent;
  return j;
}

std::string config_to_text(const Config& config) {
  return dump_json(config_to_json(config), 2);
}

std::optional<Config> config_from_text(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Config> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (!is_valid_utf8(text)) return fail("not valid UTF-8");
  auto parsed = parse_json(text, {.max_depth = 128, .reject_duplicates = true});
  if (!parsed.value) return fail(parsed.error);
  const json& j = *parsed.value;
  if (!j.is_object()) return fail("not an object");

  Config c;
  auto it = j.find("workspaceRoot");
  if (it == j.end() || !it->is_string()) return fail("workspaceRoot");
  c.workspaceRoot = it->get<std::string>();
  it = j.find("skipPermissions");
  if (it == j.end() || !it->is_boolean()) return fail("skipPermissions");
  c.skipPermissions = it->get<bool>();

  auto has = [&](const char* k) -> const json* {
    auto f = j.find(k);
    return f == j.end() ? nullptr : &*f;
  };
  if (auto v = has("openSessions")) {
    auto s = open_sessions_from_json(*v);
    if (!s) return fail("openSessions");
    c.openSessions = std::move(*s);
  }
  for (auto [key, dst] : {std::pair{"hideSettingsToast", &c.hideSettingsToast},
                          std::pair{"cloudEnabled", &c.cloudEnabled},
                          std::pair{"cloudControllerEnabled", &c.cloudControllerEnabled}}) {
    if (auto v = has(key)) {
      if (!v->is_boolean()) return fail(key);
      *dst = v->get<bool>();
    }
  }
  if (auto v = has("gridCols"); v && !read_unsigned(*v, c.gridCols)) return fail("gridCols");
  if (auto v = has("gridRows"); v && !read_unsigned(*v, c.gridRows)) return fail("gridRows");
  if (auto v = has("remoteSessionExpiry"); v && !read_unsigned(*v, c.remoteSessionExpiry))
    return fail("remoteSessionExpiry");
  for (auto [key, dst] : {std::pair{"pinnedSessions", &c.pinnedSessions},
                          std::pair{"workspacePaths", &c.workspacePaths},
                          std::pair{"pinnedWorkspaces", &c.pinnedWorkspaces},
                          std::pair{"remoteAllowedOrigins", &c.remoteAllowedOrigins}}) {
    if (auto v = has(key); v && !read_string_list(*v, *dst)) return fail(key);
  }
  if (auto v = has("remoteExposureMode")) {
    auto m = v->is_string() ? remote_exposure_mode_from(v->get<std::string>()) : std::nullopt;
    if (!m) return fail("remoteExposureMode");
    c.remoteExposureMode = *m;
  }
  for (auto [key, dst] :
       {std::pair{"updateChannel", &c.updateChannel}, std::pair{"defaultAgent", &c.defaultAgent}}) {
    if (auto v = has(key)) {
      if (!v->is_string()) return fail(key);
      *dst = v->get<std::string>();
    }
  }
  std::pair<const char*, std::optional<std::string>*> opt_strings[] = {
      {"remotePassword", &c.remotePassword},
      {"cloudInstanceId", &c.cloudInstanceId},
      {"cloudUserEmail", &c.cloudUserEmail},
      {"cloudControllerDeviceId", &c.cloudControllerDeviceId},
      {"cloudControllerEmail", &c.cloudControllerEmail},
      {"cloudControllerName", &c.cloudControllerName},
      {"cloudControllerType", &c.cloudControllerType},
      {"cloudControllerDisplayName", &c.cloudControllerDisplayName},
      {"cloudControllerPlatform", &c.cloudControllerPlatform},
      {"cloudControllerOrgId", &c.cloudControllerOrgId},
      {"cloudControllerOrgName", &c.cloudControllerOrgName},
      {"cloudControllerOrgRole", &c.cloudControllerOrgRole},
      {"cloudControllerOrgType", &c.cloudControllerOrgType},
      {"cloudControllerBillingModel", &c.cloudControllerBillingModel},
      {"cloudControllerOwnershipModel", &c.cloudControllerOwnershipModel},
      {"cloudControllerEffectivePlan", &c.cloudControllerEffectivePlan},
      {"cloudControllerEffectivePlanSource", &c.cloudControllerEffectivePlanSource},
      {"cloudControllerEnforcedPlan", &c.cloudControllerEnforcedPlan}};
  for (auto [key, dst] : opt_strings)
    if (!read_opt_string(j, key, *dst)) return fail(key);
  if (!read_opt_string(j, "cloudControllerPlanModelAligned", c.cloudControllerPlanModelAligned))
    return fail("cloudControllerPlanModelAligned");
  return c;
}

void set_config_search_start(fs::path dir) {
  std::lock_guard g(search_start_mutex);
  search_start_override = std::move(dir);
}

fs::path config_path() {
  fs::path start = search_start();
  fs::path dir = start;
  for (int i = 0; i < 6; ++i) {
    for (const char* name : {"mirevolt.json", "corvalind.json"})
      if (inspect(dir / name) == Candidate::Usable) return dir / name;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return start / "mirevolt.json";
}

Config default_config(const fs::path& path) {
  Config c;
  fs::path dir = path.parent_path();
  c.workspaceRoot = dir.empty() ? "." : utf8_lossy(dir.string());
  return c;
}

bool workspace_env_override() {
  auto v = env_utf8("MIREVOLT_WORKSPACE");
  if (!v) v = env_utf8("CORVALIND_WORKSPACE");
  return v && !v->empty();
}

namespace {
std::optional<Config> load_file(const fs::path& path) {
  auto r = read_file(path, 64u << 20);
  if (!r.bytes) return std::nullopt;
  return config_from_text(*r.bytes);
}
} // namespace

Config load_config() {
  fs::path path = config_path();
  std::error_code ec;
  Config c;
  if (!fs::exists(path, ec)) {
    c = default_config(path);
  } else if (auto loaded = load_file(path)) {
    c = std::move(*loaded);
  } else {
    c = default_config(path);
  }
  auto ws = env_utf8("MIREVOLT_WORKSPACE");
  if (!ws) ws = env_utf8("CORVALIND_WORKSPACE");
  if (ws && !ws->empty()) {
    c.workspaceRoot = *ws;
    c.openSessions.clear();
  }
  if (is_e2e_mode() && c.workspaceRoot.find("AppData") != std::string::npos) {
    std::error_code cwd_ec;
    auto cwd = fs::current_path(cwd_ec);
    if (!cwd_ec) {
      c.workspaceRoot = utf8_lossy(cwd.string());
      c.openSessions.clear();
    }
  }
  return c;
}

std::optional<std::string> save_config(const Config& config) {
  if (workspace_env_override()) return std::nullopt;
  fs::path path = config_path();
  std::error_code ec;
  // Keep a file that does not parse beside, before it is replaced.
  if (fs::exists(path, ec) && fs::is_regular_file(path, ec) && !load_file(path)) {
    auto old = read_file(path, 64u << 20);
    if (old.bytes) write_file_atomic(invalid_copy_path(path), *old.bytes, {.new_file_mode = 0600});
  }
  if (auto err = write_file_atomic(path, config_to_text(config), {.new_file_mode = 0600}))
    return "Failed to write " + path.string() + ": " + *err;
  return std::nullopt;
}

std::optional<std::string> update_config(const std::function<void(Config&)>& change) {
  std::lock_guard g(config_mutex());
  Config c = load_config();
  change(c);
  return save_config(c);
}

void merge_config(Config& c, const json& data) {
  if (!data.is_object()) return;
  auto find = [&](const char* k) -> const json* {
    auto it = data.find(k);
    return it == data.end() ? nullptr : &*it;
  };
  auto take_bool = [&](const char* k, bool& dst) {
    if (auto v = find(k); v && v->is_boolean()) dst = v->get<bool>();
  };
  auto take_string = [&](const char* k, std::string& dst) {
    if (auto v = find(k); v && v->is_string()) dst = v->get<std::string>();
  };
  auto take_list = [&](const char* k, std::vector<std::string>& dst) {
    if (auto v = find(k)) read_string_list(*v, dst);
  };
  auto take_u32 = [&](const char* k, uint32_t& dst) {
    if (auto v = find(k)) read_unsigned(*v, dst);
  };
  // A present key is a full assignment: a string sets, anything else clears.
  auto assign_opt = [&](const char* k, std::optional<std::string>& dst) {
    if (auto v = find(k))
      dst = v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
  };

  take_bool("skipPermissions", c.skipPermissions);
  take_string("workspaceRoot", c.workspaceRoot);
  if (auto v = find("openSessions"))
    if (auto s = open_sessions_from_json(*v)) c.openSessions = std::move(*s);
  take_bool("hideSettingsToast", c.hideSettingsToast);
  take_u32("gridCols", c.gridCols);
  take_u32("gridRows", c.gridRows);
  take_list("pinnedSessions", c.pinnedSessions);
  take_list("workspacePaths", c.workspacePaths);
  take_list("pinnedWorkspaces", c.pinnedWorkspaces);
  take_string("defaultAgent", c.defaultAgent);
  take_string("updateChannel", c.updateChannel);
  assign_opt("cloudInstanceId", c.cloudInstanceId);
  assign_opt("cloudUserEmail", c.cloudUserEmail);
  take_bool("cloudEnabled", c.cloudEnabled);
  assign_opt("cloudControllerDeviceId", c.cloudControllerDeviceId);
  assign_opt("cloudControllerEmail", c.cloudControllerEmail);
  assign_opt("cloudControllerName", c.cloudControllerName);
  assign_opt("cloudControllerType", c.cloudControllerType);
  assign_opt("cloudControllerDisplayName", c.cloudControllerDisplayName);
  assign_opt("cloudControllerPlatform", c.cloudControllerPlatform);
  take_bool("cloudControllerEnabled", c.cloudControllerEnabled);
}

} // namespace mirevolt
