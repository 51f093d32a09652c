/*
 * Keeps the user's custom workflows as one JSON array in a file beside the configuration file,
 * using the current name unless only the legacy name exists. Loading reads at most
 * kAgentJsonMaxBytes and falls back to an empty array when the text is not valid UTF-8, not
 * parseable within kAgentJsonMaxDepth, or not an array. Saving first checks the array's shape and
 * depth and serializes it, then takes a RewriteLock on the current-name path. While holding that
 * lock it keeps a backup of any existing file that would not load, and only then replaces the file
 * atomically.
 */
#include "integrations/workflows.hpp"

#include "app/config.hpp"
#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "integrations/agent_json.hpp"
#include "integrations/dir_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "mirevolt-workflows.json";
constexpr const char* kLegacyFileName = "corvalind-workflows.json";

fs::path workflows_dir() {
  fs::path dir = config_path().parent_path();
  // A configuration path with no directory part, such as a bare file name, gives an empty parent;
  // "." then stands for the working directory.
  return dir.empty() ? fs::path(".") : dir;
}

std::optional<json> parse_workflows(const Result<std::string>& r) {
  if (!r || !is_valid_utf8(*r)) return std::nullopt;
  auto parsed = parse_json(*r, {.max_depth = kAgentJsonMaxDepth});
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

// Keeps the current content of `path` under a free "<name>.bak" name.
Status keep_backup(const fs::path& path) {
  fs::path backup;
  std::error_code ec;
  // Tries ".bak", then ".bak.1" through ".bak.99". symlink_status counts even a dangling link as
  // taken, so an existing entry is never overwritten.
  for (int n = 0; n < 100; ++n) {
    fs::path candidate = path;
    candidate += n == 0 ? ".bak" : ".bak." + std::to_string(n);
    if (!fs::exists(fs::symlink_status(candidate, ec))) {
      backup = candidate;
      break;
    }
  }
  if (backup.empty()) return failure("no free backup name beside " + path.string());
  // A hard link keeps the old content whatever its size; a copy where linking is impossible.
  if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  auto r = read_file(path);
  if (!r) return failure("cannot keep a copy of " + path.string() + " (" + r.error() + ")");
  return write_file_atomic(backup, *r, {.new_file_mode = 0600});
}

Failure failed(std::string_view error) {
  return failure("Failed to write workflows: " + std::string(error));
}

} // namespace

fs::path workflows_path() {
  fs::path dir = workflows_dir();
  std::error_code ec;
  // When both names exist, the current one wins. An error from exists is treated as absence.
  if (fs::exists(dir / kFileName, ec)) return dir / kFileName;
  if (fs::exists(dir / kLegacyFileName, ec)) return dir / kLegacyFileName;
  return dir / kFileName;
}

json load_custom_workflows() {
  auto parsed = parse_workflows(read_file(workflows_path(), kAgentJsonMaxBytes));
  return parsed ? std::move(*parsed) : json::array();
}

Status save_custom_workflows(const json& workflows) {
  if (!workflows.is_array()) return failed("workflows must be a JSON array");
  if (Status fits = check_json_depth(workflows, kAgentJsonMaxDepth); !fits)
    return failed(fits.error());
  std::string text = agent_json_text(workflows);

  RewriteLock lock(workflows_dir() / kFileName);
  if (!lock.status()) return failed(lock.status().error());
  fs::path path = workflows_path();
  std::error_code ec;
  // Only content that load would have turned into an empty array gets a backup first, so that
  // content is not lost. A valid array is replaced without one.
  if (fs::exists(path, ec) && !parse_workflows(read_file(path, kAgentJsonMaxBytes))) {
    if (Status kept = keep_backup(path); !kept) return failed(kept.error());
  }
  if (Status written = write_file_atomic(path, text); !written) return failed(written.error());
  return {};
}

} // namespace mirevolt
