/*
 * Finds, loads, merges and saves the configuration record. locate walks up from the executable's
 * folder, or a set override, and takes the first candidate whose file, folder and any link target
 * pass the ownership and mode test. read_record turns a missing, untrusted, unreadable or
 * unparsable file into defaults rooted at the candidate's folder. update_config serialises writers
 * with an in-process mutex and then a file lock, locates again under the lock, reapplies
 * overrides, applies the change and writes through save_at. merge_config copies only the keys
 * whose marks allow the caller.
 */
#include "app/config.hpp"

#include "app/config_search.hpp"
#include "app/e2e.hpp"
#include "base/atomic_file.hpp"
#include "base/file_lock.hpp"
#include "base/paths.hpp"
#include "base/record_json.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

// Keys save_config_cmd takes from the front end; kRemote ones it also takes from a remote
// caller (never a remote-access or cloud key).
constexpr unsigned kMerged = kFirstOwnMark;
// A second bit above kMerged. merge_config needs both bits for a remote caller, so a key marked
// only kMerged is front-end only.
constexpr unsigned kRemote = kFirstOwnMark << 1;

// The array form in read_value reads positions in this order, so reordering these fields changes
// how arrays are read.
constexpr auto kOpenSessionFields = std::tuple{
    field("sessionId", &OpenSession::sessionId),
    field("name", &OpenSession::name),
    field("cwd", &OpenSession::cwd),
};

// The configuration's keys in their written order.
constexpr auto kConfigFields = std::tuple{
    field("workspaceRoot", &Config::workspaceRoot, kRequired | kMerged | kRemote),
    field("skipPermissions", &Config::skipPermissions, kRequired | kMerged | kRemote),
    field("openSessions", &Config::openSessions, kMerged | kRemote),
    field("hideSettingsToast", &Config::hideSettingsToast, kMerged | kRemote),
    field("gridCols", &Config::gridCols, kMerged | kRemote),
    field("gridRows", &Config::gridRows, kMerged | kRemote),
    field("pinnedSessions", &Config::pinnedSessions, kMerged | kRemote),
    field("workspacePaths", &Config::workspacePaths, kMerged | kRemote),
    field("pinnedWorkspaces", &Config::pinnedWorkspaces, kMerged | kRemote),
    field("remotePassword", &Config::remotePassword),
    field("remoteSessionExpiry", &Config::remoteSessionExpiry),
    field("remoteExposureMode", &Config::remoteExposureMode),
    field("remoteAllowedOrigins", &Config::remoteAllowedOrigins),
    field("updateChannel", &Config::updateChannel, kMerged | kRemote),
    field("cloudInstanceId", &Config::cloudInstanceId, kMerged),
    field("cloudUserEmail", &Config::cloudUserEmail, kMerged),
    field("cloudEnabled", &Config::cloudEnabled, kMerged),
    field("cloudControllerDeviceId", &Config::cloudControllerDeviceId, kMerged),
    field("cloudControllerEmail", &Config::cloudControllerEmail, kMerged),
    field("cloudControllerName", &Config::cloudControllerName, kMerged),
    field("cloudControllerType", &Config::cloudControllerType, kMerged),
    field("cloudControllerDisplayName", &Config::cloudControllerDisplayName, kMerged),
    field("cloudControllerPlatform", &Config::cloudControllerPlatform, kMerged),
    field("cloudControllerEnabled", &Config::cloudControllerEnabled, kMerged),
    field("cloudControllerOrgId", &Config::cloudControllerOrgId),
    field("cloudControllerOrgName", &Config::cloudControllerOrgName),
    field("cloudControllerOrgRole", &Config::cloudControllerOrgRole),
    field("cloudControllerOrgType", &Config::cloudControllerOrgType),
    field("cloudControllerBillingModel", &Config::cloudControllerBillingModel),
    field("cloudControllerOwnershipModel", &Config::cloudControllerOwnershipModel),
    field("cloudControllerEffectivePlan", &Config::cloudControllerEffectivePlan),
    field("cloudControllerEffectivePlanSource", &Config::cloudControllerEffectivePlanSource),
    field("cloudControllerEnforcedPlan", &Config::cloudControllerEnforcedPlan),
    field("cloudControllerPlanModelAligned", &Config::cloudControllerPlanModelAligned),
    field("defaultAgent", &Config::defaultAgent, kMerged | kRemote),
};

// save_config_cmd's rule: a value of the field's type replaces it; another type leaves it, except
// that an optional value is cleared by anything but a value of its type.
template <class T> void merge_value(const json& v, T& dst) {
  // Default-constructed and assigned only on success, so a failed read, e.g. a string sent for a
  // numeric field, leaves dst as it was.
  T value{};
  if (read_value(v, value)) dst = std::move(value);
}
template <class T> void merge_value(const json& v, std::optional<T>& dst) {
  T value{};
  if (read_value(v, value))
    dst = std::move(value);
  else
    dst.reset();
}

// A function-local static, so the mutex exists before its first use. It covers writers in this
// process; FileLock covers other processes.
std::mutex& config_mutex() {
  static std::mutex m;
  return m;
}

// An empty override means none is set. set_config_search_start and search_start both take this
// mutex.
std::mutex search_start_mutex;
fs::path search_start_override;

fs::path search_start() {
  {
    std::lock_guard g(search_start_mutex);
    if (!search_start_override.empty()) return search_start_override;
  }
  // With no executable path, or one without a parent, the search starts from the working
  // directory.
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return ".";
  return exe->parent_path();
}

// Files and folders a planted configuration could come from: only the user's own (or root's),
// and not writable by group or others.
bool trusted_owner_and_mode(const struct stat& st) {
  // Root-owned files pass too. For example, mode 0644 passes while 0664 fails on S_IWGRP.
  return (st.st_uid == geteuid() || st.st_uid == 0) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

bool trusted_dir(const fs::path& dir) {
  // An empty parent, from a bare file name, means the current directory.
  struct stat st;
  return stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         trusted_owner_and_mode(st);
}

// Where the configuration lives. A candidate that another user could have planted or changed is
// never read; a link counts when the link and the file it finally names both pass the test, and
// is then written through.
enum class Candidate { Missing, Usable, Untrusted };
struct Location {
  fs::path path;
  Candidate state = Candidate::Missing;
  fs::path target; // the file to read and replace (the link's final target for a link)
};

Location inspect(const fs::path& p) {
  struct stat st;
  // A missing candidate keeps target equal to path, so a save creates the file right there.
  if (lstat(p.c_str(), &st) != 0) return {p, Candidate::Missing, p};
  // The folder is checked before the file, since a well-owned file in a folder others can write
  // could be swapped.
  if (!trusted_dir(p.parent_path())) return {p, Candidate::Untrusted, p};
  if (!S_ISLNK(st.st_mode))
    return {p, trusted_owner_and_mode(st) ? Candidate::Usable : Candidate::Untrusted, p};
  // lstat gave the link's own owner, so a link owned by another user is refused before anything is
  // followed.
  if (st.st_uid != geteuid() && st.st_uid != 0) return {p, Candidate::Untrusted, p};
  char* real = realpath(p.c_str(), nullptr);
  if (!real) return {p, Candidate::Untrusted, p}; // dangling or looping: never written through
  fs::path target(real);
  free(real);
  struct stat target_st;
  // realpath has resolved every link, so lstat here sees the final file. On success target differs
  // from path, and saves replace the target while keeping the link.
  if (lstat(target.c_str(), &target_st) != 0 || !trusted_owner_and_mode(target_st) ||
      !trusted_dir(target.parent_path()))
    return {p, Candidate::Untrusted, p};
  return {p, Candidate::Usable, target};
}

std::vector<fs::path> search_dirs(const fs::path& start) {
  std::vector<fs::path> dirs;
  fs::path dir = start;
  // The start folder and at most five ancestors, stopping at the root, whose parent is itself.
  // E.g. /a/b gives /a/b, /a and /.
  for (int i = 0; i < 6; ++i) {
    dirs.push_back(dir);
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return dirs;
}

Location locate() {
  fs::path start = search_start();
  for (const fs::path& dir : search_dirs(start))
    for (const char* name : {"mirevolt.json", "corvalind.json"}) {
      Location at = inspect(dir / name);
      if (at.state == Candidate::Usable) return at;
    }
  // With no usable candidate the start folder's mirevolt.json is reported as Missing or Untrusted,
  // so loading yields defaults rooted there.
  return inspect(start / "mirevolt.json");
}

// Said once per process, so a caller loading the configuration often does not flood the log.
void say_running_on_defaults(const fs::path& path, std::string_view why) {
  static std::atomic<bool> said{false};
  // exchange returns the previous value, so only the first call prints; later reasons and paths
  // are dropped.
  if (said.exchange(true)) return;
  std::fprintf(stderr, "mirevolt: not reading %s (%.*s); running on the default configuration\n",
               path.c_str(), static_cast<int>(why.size()), why.data());
}

Config read_record(const Location& at) {
  if (at.state == Candidate::Untrusted) {
    say_running_on_defaults(at.path, "it or its folder belongs to another user or is writable "
                                     "by others");
    return default_config(at.path);
  }
  if (at.state == Candidate::Missing) return default_config(at.path);
  // Reads are capped at 64 MiB.
  auto r = read_file(at.target, 64u << 20);
  if (!r) {
    // A directory of that name is a usable but empty configuration, not worth a warning.
    std::error_code ec;
    if (!fs::is_directory(at.target, ec)) say_running_on_defaults(at.path, r.error());
    return default_config(at.path);
  }
  // A file that reads but fails to parse falls back to defaults silently; only read failures and
  // untrusted candidates are reported.
  return config_from_text(*r).value_or(default_config(at.path));
}

// MIREVOLT_WORKSPACE wins over CORVALIND_WORKSPACE, and an empty value is ignored. A new workspace
// root drops the open sessions along with it.
void apply_overrides(Config& c) {
  auto ws = env_utf8("MIREVOLT_WORKSPACE");
  if (!ws) ws = env_utf8("CORVALIND_WORKSPACE");
  if (ws && !ws->empty()) {
    c.workspaceRoot = *ws;
    c.openSessions.clear();
  }
  // In e2e mode, a root containing "AppData" is replaced by the working directory. It is left as
  // it was when current_path fails.
  if (is_e2e_mode() && c.workspaceRoot.find("AppData") != std::string::npos) {
    std::error_code cwd_ec;
    auto cwd = fs::current_path(cwd_ec);
    if (!cwd_ec) {
      c.workspaceRoot = utf8_lossy(cwd.string());
      c.openSessions.clear();
    }
  }
}

// E.g. /x/mirevolt.json becomes /x/mirevolt.json.invalid.
fs::path invalid_copy_path(const fs::path& path) {
  return path.string() + ".invalid";
}

// Under the configuration lock no save of ours is in progress, so our temporaries beside the
// file are leftovers of interrupted saves.
void remove_stale_temporaries(const fs::path& file) {
  // Only regular files, not links (AT_SYMLINK_NOFOLLOW), owned by the effective user and matching
  // a temporary name of the file or its .invalid copy are unlinked.
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::string names[] = {file.filename().string(), invalid_copy_path(file).filename().string()};
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    if (!is_temporary_of(entry, names[0]) && !is_temporary_of(entry, names[1])) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid())
      unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

Failure write_failed(const fs::path& path, std::string_view why) {
  return failure("Failed to write " + path.string() + ": " + std::string(why));
}

// With the configuration lock held.
Status save_at(const Location& at, const Config& config) {
  // These options (new files 0600, links not followed, nothing adopted) are used as they stand for
  // the .invalid copy. The main write adopts the existing file only for a usable candidate.
  AtomicWriteOptions own{.new_file_mode = 0600, .follow_link = false, .adopt_existing = false};
  AtomicWriteOptions options = own;
  if (at.state == Candidate::Usable) {
    // A file we cannot read is left alone: replacing it would lose settings we never saw.
    auto old = read_file(at.target, 64u << 20);
    if (!old) return write_failed(at.path, old.error());
    // Keep a file that does not parse beside, before it is replaced; without that copy it is
    // not replaced at all.
    if (!config_from_text(*old)) {
      fs::path copy = invalid_copy_path(at.path);
      // If the copy fails, the save returns here, before the original is touched.
      if (Status kept = write_file_atomic(copy, *old, own); !kept)
        return write_failed(copy, kept.error());
    }
    options.adopt_existing = true;
  }
  // Both are cleaned, since for a link the target and the link may sit in different folders.
  remove_stale_temporaries(at.target);
  remove_stale_temporaries(at.path);
  // The record goes to the target, but failures are reported under the candidate path the user
  // knows.
  if (Status written = write_file_atomic(at.target, config_to_text(config), options); !written)
    return write_failed(at.path, written.error());
  return {};
}

} // namespace

ordered_json to_json(const OpenSession& s) {
  return fields_to_json(s, kOpenSessionFields);
}

bool read_value(const json& v, OpenSession& out) {
  OpenSession s;
  // The object form needs all three keys (MissingKey::Fail). The array form needs exactly three
  // elements in field order, e.g. ["id","name","/cwd"].
  if (v.is_object()) {
    if (!read_fields(v, s, kOpenSessionFields, MissingKey::Fail)) return false;
  } else if (v.is_array() && v.size() == std::tuple_size_v<decltype(kOpenSessionFields)>) {
    size_t i = 0;
    bool ok = true;
    for_each_field(kOpenSessionFields,
                   [&](const char*, auto member) { ok = ok && read_value(v[i++], s.*member); });
    if (!ok) return false;
  } else {
    return false;
  }
  // out is assigned only after every field has read, so a partial read leaves it unchanged.
  out = std::move(s);
  return true;
}

bool read_value(const json& v, RemoteExposureMode& out) {
  auto mode = v.is_string() ? remote_exposure_mode_from(v.get<std::string>()) : std::nullopt;
  if (!mode) return false;
  out = *mode;
  return true;
}

std::optional<std::vector<OpenSession>> open_sessions_from_json(const json& value) {
  std::vector<OpenSession> out;
  if (!read_value(value, out)) return std::nullopt;
  return out;
}

// Any value other than Lan and TunnelOnly, including one outside the enumeration, is written as
// "loopbackOnly".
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
  return fields_to_json(c, kConfigFields);
}

std::string config_to_text(const Config& config) {
  return dump_json(config_to_json(config), 2);
}

Result<Config> config_from_text(std::string_view text) {
  // Checked in order: UTF-8, then strict JSON, then an object, then the fields; the first failure
  // is the one returned.
  if (!is_valid_utf8(text)) return failure("not valid UTF-8");
  auto parsed = parse_json(text, kStrictJson);
  if (!parsed) return failure(std::move(parsed).error());
  const json& j = *parsed;
  if (!j.is_object()) return failure("not an object");

  Config c;
  if (auto read = read_fields(j, c, kConfigFields); !read) return failure(std::move(read).error());
  return c;
}

void set_config_search_start(fs::path dir) {
  std::lock_guard g(search_start_mutex);
  search_start_override = std::move(dir);
}

fs::path config_path() {
  return locate().path;
}

std::vector<fs::path> config_search_dirs() {
  return search_dirs(search_start());
}

// E.g. /home/u/mirevolt.json gives workspaceRoot /home/u, and a bare "mirevolt.json" gives ".".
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

Config load_config() {
  Config c = read_record(locate());
  apply_overrides(c);
  return c;
}

Status save_config(const Config& config) {
  return update_config([&](Config& c) { c = config; });
}

Status update_config(const std::function<void(Config&)>& change) {
  // While the workspace comes from the environment, saves are skipped and reported as success, so
  // that workspace never reaches the file.
  if (workspace_env_override()) return {};
  // The process mutex is taken before the file lock, and both are held until save_at returns.
  std::lock_guard g(config_mutex());
  Location at = locate();
  // The lock is taken on the target, so writers through a link and writers to the file itself
  // share one lock.
  FileLock lock(at.target);
  if (!lock.status()) return write_failed(at.path, lock.status().error());
  // Found again under the lock: another process may have created the file meanwhile.
  at = locate();
  Config c = read_record(at);
  apply_overrides(c);
  change(c);
  return save_at(at, c);
}

void merge_config(Config& c, const json& data, MergeFrom from) {
  if (!data.is_object()) return;
  // A remote caller needs both marks. E.g. cloudEnabled is taken from the front end only, and
  // remotePassword, with neither mark, is never merged.
  const unsigned wanted = from == MergeFrom::Remote ? kMerged | kRemote : kMerged;
  auto merge = [&](const auto& f) {
    if ((f.marks & wanted) != wanted) return;
    if (auto it = data.find(f.key); it != data.end()) merge_value(*it, c.*(f.member));
  };
  // A fold over every field in tuple order; a key absent from data leaves its field unchanged.
  std::apply([&](const auto&... f) { (merge(f), ...); }, kConfigFields);
}

} // namespace mirevolt
