#include "integrations/guarded_files.hpp"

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

// True when the open file is the agent's credentials file under another name (a hard link).
bool is_credentials_file(dev_t dev, ino_t ino) {
  struct stat st;
  fs::path credentials = global_agent_dir() / ".credentials.json";
  return stat(credentials.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

} // namespace

TextRead read_file(std::string_view path) {
  TextRead out;
  GuardVerdict verdict = check_path(path);
  auto& guarded = verdict.path;
  if (!guarded) {
    out.error =
        verdict.error ? read_failed(path, os_error_text(verdict.error)) : access_denied_text(path);
    return out;
  }
  if (guarded->relative.empty()) {
    out.error = read_failed(path, os_error_text(EISDIR));
    return out;
  }
  int err = 0;
  UniqueFd dir = open_dir_beneath(guarded->root, guarded->relative.parent_path(), false, err);
  if (!dir) {
    out.error = read_failed(path, os_error_text(err));
    return out;
  }
  FdRead r = read_regular_at(dir.get(), guarded->relative.filename().string(), kMaxReadBytes);
  if (!r.bytes) {
    out.error = read_failed(path, r.error);
  } else if (is_credentials_file(r.dev, r.ino)) {
    out.error = access_denied_text(path);
  } else if (!is_valid_utf8(*r.bytes)) {
    out.error = read_failed(path, "content is not valid UTF-8");
  } else {
    out.text = std::move(*r.bytes);
  }
  return out;
}

std::optional<std::string> save_file(std::string_view path, std::string_view content) {
  GuardVerdict verdict = check_path(path);
  auto& guarded = verdict.path;
  if (!guarded)
    return verdict.error ? write_failed(path, os_error_text(verdict.error))
                         : access_denied_text(path);
  if (guarded->relative.empty()) return write_failed(path, os_error_text(EISDIR));
  int err = 0;
  UniqueFd dir = open_dir_beneath(guarded->root, guarded->relative.parent_path(), true, err);
  if (!dir) return "Failed to create directory: " + os_error_text(err);
  if (auto failure = write_atomic_at(dir.get(), guarded->relative.filename().string(), content))
    return write_failed(path, *failure);
  return std::nullopt;
}

} // namespace mirevolt::guarded
