#pragma once
// An exclusive lock shared with other processes: a flock on a lock file beside the file it
// guards, so concurrent load-change-save sequences of several processes do not lose updates.
#include <filesystem>
#include <optional>
#include <string>

namespace mirevolt {

class FileLock {
public:
  // Locks ".{name}.lock" beside `path`, waiting while another holder has it.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Empty when locked; else the system's error text.
  const std::optional<std::string>& error() const { return error_; }

private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

} // namespace mirevolt
