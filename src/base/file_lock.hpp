#pragma once
// An exclusive lock shared with other processes, so concurrent load-change-save sequences of
// several processes do not lose updates. The lock files live in the program's own runtime
// folder, one per file path, never beside the file they guard; they are never removed, since a
// process may already wait on one.
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace mirevolt {

// The folder of the lock files: $XDG_RUNTIME_DIR/mirevolt/locks, else the state folder
// ($XDG_STATE_HOME or ~/.local/state)/mirevolt/locks, else /tmp/mirevolt-<uid>/locks.
std::filesystem::path lock_dir();

// The lock file that guards `path`: named by a hash of its absolute, resolved form.
std::filesystem::path lock_file_for(const std::filesystem::path& path);

class FileLock {
public:
  // Locks the lock file of `path`, waiting while another holder has it.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Ok when locked; else the system's error text.
  const Status& status() const { return status_; }

private:
  int fd_ = -1;
  Status status_;
};

} // namespace mirevolt
