#include "base/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

FileLock::FileLock(const fs::path& path) {
  fs::path dir = path.parent_path();
  fs::path lock = (dir.empty() ? fs::path(".") : dir) / ("." + path.filename().string() + ".lock");
  fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return;
  }
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = std::strerror(errno);
    break;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_); // releases the flock
}

} // namespace mirevolt
