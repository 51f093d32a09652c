#pragma once
// The configuration file "mirevolt.json": found beside the executable or in one of its five
// nearest ancestors, read afresh by every user, written whole. A file that another user could
// have planted or changed is never read: the program runs on defaults and the first save
// replaces it with a file of its own.
#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirevolt {

struct OpenSession {
  std::string sessionId;
  std::string name;
  std::string cwd;
};

ordered_json to_json(const OpenSession& s);
// An object with the three members, or an array of the three strings in order.
bool read_value(const json& v, OpenSession& out);
// Array of objects with the three members, or arrays of the three strings in order.
std::optional<std::vector<OpenSession>> open_sessions_from_json(const json& value);

enum class RemoteExposureMode { LoopbackOnly, Lan, TunnelOnly };
std::string_view to_string(RemoteExposureMode mode);
std::optional<RemoteExposureMode> remote_exposure_mode_from(std::string_view text);
bool read_value(const json& v, RemoteExposureMode& out);

struct Config {
  std::string workspaceRoot;
  bool skipPermissions = true;
  std::vector<OpenSession> openSessions;
  bool hideSettingsToast = false;
  uint32_t gridCols = 3;
  uint32_t gridRows = 2;
  std::vector<std::string> pinnedSessions;
  std::vector<std::string> workspacePaths;
  std::vector<std::string> pinnedWorkspaces;
  std::optional<std::string> remotePassword;
  uint64_t remoteSessionExpiry = 3600;
  RemoteExposureMode remoteExposureMode = RemoteExposureMode::LoopbackOnly;
  std::vector<std::string> remoteAllowedOrigins;
  std::string updateChannel;
  std::optional<std::string> cloudInstanceId;
  std::optional<std::string> cloudUserEmail;
  bool cloudEnabled = false;
  std::optional<std::string> cloudControllerDeviceId;
  std::optional<std::string> cloudControllerEmail;
  std::optional<std::string> cloudControllerName;
  std::optional<std::string> cloudControllerType;
  std::optional<std::string> cloudControllerDisplayName;
  std::optional<std::string> cloudControllerPlatform;
  bool cloudControllerEnabled = false;
  std::optional<std::string> cloudControllerOrgId;
  std::optional<std::string> cloudControllerOrgName;
  std::optional<std::string> cloudControllerOrgRole;
  std::optional<std::string> cloudControllerOrgType;
  std::optional<std::string> cloudControllerBillingModel;
  std::optional<std::string> cloudControllerOwnershipModel;
  std::optional<std::string> cloudControllerEffectivePlan;
  std::optional<std::string> cloudControllerEffectivePlanSource;
  std::optional<std::string> cloudControllerEnforcedPlan;
  std::optional<bool> cloudControllerPlanModelAligned;
  std::string defaultAgent = "claude";
};

std::string default_agent();

// All 35 keys in declared order, none as null.
ordered_json config_to_json(const Config& config);
// Strict: required keys, types, duplicates rejected, depth at most 128.
Result<Config> config_from_text(std::string_view text);
// The written form: 2-space indent, declared order, no trailing newline.
std::string config_to_text(const Config& config);

std::filesystem::path config_path();
Config default_config(const std::filesystem::path& path);
Config load_config();
// Nothing is written in a workspace window. Fails with "Failed to write {}: {}"; a file that
// exists but cannot be read is never replaced.
Status save_config(const Config& config);
bool workspace_env_override();

// Load, change, save under the configuration lock, shared with other processes through a
// flock on ".{name}.lock" beside the file.
Status update_config(const std::function<void(Config&)>& change);

// save_config_cmd's merge of front-end data into a record. A remote caller changes only the
// desktop's own keys, never a remote-access or cloud key.
enum class MergeFrom { Desktop, Remote };
void merge_config(Config& config, const json& data, MergeFrom from = MergeFrom::Desktop);

// Tests and the browser test host look for the file from this directory instead of the
// executable's. Empty restores the default.
void set_config_search_start(std::filesystem::path dir);

} // namespace mirevolt
