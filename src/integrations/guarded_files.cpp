/*
 * Reads and writes a file by path only after the path guard admits it, then does the I/O through a
 * directory descriptor opened beneath the admitted root, so the file touched is the one the check
 * resolved. A read opens the parent folder beneath the root and reads the regular file there. It
 * then refuses the content if the file's device and inode match a protected file. A write creates
 * missing parents and replaces the file atomically. Every failure becomes a message that names the
 * caller's path.
 */
#include "integrations/guarded_files.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/dir_io.hpp"
#include "integrations/file_guard.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace mirevolt::guarded {
namespace fs = std::filesystem;

namespace {

std::string read_failed(std::string_view path, std::string_view error) {
  return "Failed to read " + std::string(path) + ": " + std::string(error);
}

std::string write_failed(std::string_view path, std::string_view error) {
  return "Failed to write " + std::string(path) + ": " + std::string(error);
}

// True when the open file is the agent's credentials file, the configuration, the workflows
// file or what their saves leave beside them, under another name (a hard link).
bool is_refused_file(dev_t dev, ino_t ino) {
  // Files are compared by device and inode rather than by name, so a hard link to one of them
  // under an admitted path is still refused; a listed file that cannot be stat'ed is skipped.
  fs::path config = config_path();
  for (const fs::path& file : {global_agent_dir() / ".credentials.json", config,
                               config.parent_path() / "mirevolt-workflows.json",
                               config.parent_path() / "corvalind-workflows.json"}) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return is_program_file_identity(dev, ino);
}

} // namespace

Result<std::string> read_file(std::string_view path) {
  auto verdict = check_path(path);
  if (!verdict) return failure(read_failed(path, verdict.error()));
  auto& guarded = *verdict;
  if (!guarded) return failure(access_denied_text(path));
  // An empty relative part means the path is the root folder itself, which is reported as EISDIR
  // before anything is opened.
  if (guarded->relative.empty()) return failure(read_failed(path, os_error_text(EISDIR)));
  auto dir = open_dir_beneath(guarded->root, guarded->relative.parent_path(), false);
  if (!dir) return failure(read_failed(path, dir.error()));
  auto file = read_regular_at(dir->get(), guarded->relative.filename().string(), kMaxReadBytes);
  if (!file) return failure(read_failed(path, file.error()));
  // This check runs after the read and uses the device and inode of the file actually opened, so a
  // rename between the guard and the open cannot slip a protected file through.
  if (is_refused_file(file->dev, file->ino)) return failure(access_denied_text(path));
  if (!is_valid_utf8(file->bytes)) return failure(read_failed(path, "content is not valid UTF-8"));
  return std::move(file->bytes);
}

Status save_file(std::string_view path, std::string_view content) {
  auto verdict = check_path(path);
  if (!verdict) return failure(write_failed(path, verdict.error()));
  auto& guarded = *verdict;
  if (!guarded) return failure(access_denied_text(path));
  if (guarded->relative.empty()) return failure(write_failed(path, os_error_text(EISDIR)));
  auto dir = open_dir_beneath(guarded->root, guarded->relative.parent_path(), true);
  // Here `true` lets missing parent folders be created beneath the root, unlike the read, which
  // passes false and fails on a missing folder.
  if (!dir) return failure("Failed to create directory: " + dir.error());
  Status written = write_atomic_at(dir->get(), guarded->relative.filename().string(), content);
  if (!written) return failure(write_failed(path, written.error()));
  return {};
}

} // namespace mirevolt::guarded
