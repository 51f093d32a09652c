#pragma once
// File operations relative to a directory descriptor that never follow a symbolic link.
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mirevolt {

// An open descriptor closed at the end of its scope.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// Opens the directory `rel` below `root`, one plain component at a time, never following a
// link. With `create`, missing directories (the root included) are made. The error is the
// system's text.
Result<UniqueFd> open_dir_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& rel, bool create);

// A regular file's content and identity.
struct FdFile {
  std::string bytes;
  dev_t dev = 0;
  ino_t ino = 0;
};
// Reads a regular file `name` in `dirfd` without following a link and without blocking on a
// FIFO; refuses files above `max_bytes`.
Result<FdFile> read_regular_at(int dirfd, const std::string& name, size_t max_bytes);

// Temporary file beside `name`, fsync, rename onto `name` (a link there is replaced, never
// followed). An existing file keeps its mode.
Status write_atomic_at(int dirfd, const std::string& name, std::string_view bytes,
                       unsigned new_file_mode = 0644);

// Removes the directory `name` in `dirfd` with everything in it; links are removed, never
// followed.
Status remove_tree_at(int dirfd, const std::string& name);

} // namespace mirevolt
