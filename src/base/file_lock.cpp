/*
 * Maps a file path to a lock file named by a hash of its resolved absolute path, kept in a private
 * per-user folder chosen from the environment. A FileLock holds an exclusive flock on that file
 * for as long as it lives. The constructor first makes and checks the folder, falling back to one
 * under /tmp, then opens and locks the file. Failures are recorded in status_ rather than thrown.
 */
#include "base/file_lock.hpp"

#include "base/paths.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

fs::path absolute_env_dir(const char* name) {
  auto value = env_utf8(name);
  // Empty or relative values are ignored, so lock_dir falls through to its next choice.
  if (!value || value->empty() || (*value)[0] != '/') return {};
  return fs::path(*value);
}

// 128 bits of two FNV-1a passes with different offsets: a name, not a secret.
std::string path_hash(const std::string& text) {
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (unsigned char c : text) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ c) * 0x100000001b3ull;
    b ^= b >> 29;
  }
  char buf[33];
  snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
           static_cast<unsigned long long>(b));
  return buf;
}

// Creates `dir`; it and its parent ("mirevolt") must be real, private folders of this user.
Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const fs::path& d : {dir.parent_path(), dir}) {
    struct stat st;
    // lstat does not follow links, so a symlink standing in place of either folder fails the
    // S_ISDIR check below.
    if (lstat(d.c_str(), &st) != 0) return failure(std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
      return failure(d.string() + " is not a folder of this user");
    if ((st.st_mode & 077) != 0) chmod(d.c_str(), 0700);
  }
  return {};
}

fs::path fallback_lock_dir() {
  return fs::path("/tmp") / ("mirevolt-" + std::to_string(geteuid())) / "locks";
}

} // namespace

fs::path lock_dir() {
  if (fs::path run = absolute_env_dir("XDG_RUNTIME_DIR"); !run.empty())
    return run / "mirevolt" / "locks";
  fs::path state = absolute_env_dir("XDG_STATE_HOME");
  if (state.empty() && !home_dir().empty()) state = home_dir() / ".local" / "state";
  if (!state.empty()) return state / "mirevolt" / "locks";
  return fallback_lock_dir();
}

fs::path lock_file_for(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  // The name part only helps a person reading the folder; the hash tells paths apart, so
  // /a/notes.txt and /b/notes.txt both end in notes.txt.lock but get different hashes.
  std::string name = resolved.filename().string().substr(0, 64);
  return lock_dir() / (path_hash(resolved.string()) + "-" + name + ".lock");
}

FileLock::FileLock(const fs::path& path) {
  fs::path lock = lock_file_for(path);
  // A folder that cannot be made (a read-only home, say) gives way to the one in /tmp.
  if (Status made = ensure_private_dir(lock.parent_path()); !made) {
    lock = fallback_lock_dir() / lock.filename();
    if (!ensure_private_dir(lock.parent_path())) {
      // When the fallback fails too, the error of the first folder is the one reported.
      status_ = std::move(made);
      return;
    }
  }
  fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd_ < 0) {
    status_ = failure(std::strerror(errno));
    return;
  }
  // Blocks until other holders close their descriptor; a signal that interrupts the wait restarts
  // it.
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    status_ = failure(std::strerror(errno));
    break;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_); // releases the flock
}

} // namespace mirevolt
