#include "base/atomic_file.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

// Follows symbolic links of the final component (bounded), leaving the directories as given.
fs::path resolve_final_links(fs::path p) {
  for (int i = 0; i < 40; ++i) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n < 0) return p;
    fs::path target(std::string(buf, static_cast<size_t>(n)));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

} // namespace

std::string temp_file_name(std::string_view target_name) {
  return "." + std::string(target_name.substr(0, 120)) + ".tmp-" + random_suffix();
}

Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::optional<std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                             AtomicWriteOptions options) {
  fs::path target = options.follow_link ? resolve_final_links(path) : path;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  mode_t mode = options.new_file_mode;
  struct stat st;
  bool existed =
      options.adopt_existing &&
      (options.follow_link ? stat(target.c_str(), &st) : lstat(target.c_str(), &st)) == 0 &&
      S_ISREG(st.st_mode);
  if (existed) mode = st.st_mode & 07777;

  fs::path tmp = dir / temp_file_name(target.filename().string());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error_text(errno);
  auto fail = [&](std::string text) {
    close(fd);
    unlink(tmp.c_str());
    return std::optional<std::string>(std::move(text));
  };
  if (Status written = write_fully(fd, bytes); !written) return fail(written.error());
  if (fchmod(fd, mode) != 0) return fail(os_error_text(errno));
  if (existed && geteuid() == 0) (void)fchown(fd, st.st_uid, st.st_gid);
  if (fsync(fd) != 0) return fail(os_error_text(errno));
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return os_error_text(err);
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return os_error_text(err);
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return std::nullopt;
}

FileRead read_file(const fs::path& path, size_t max_bytes) {
  FileRead r;
  // O_NONBLOCK so a FIFO cannot hang the open; checked to be regular below.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.error = os_error_text(errno);
    return r;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    r.error = os_error_text(errno);
    close(fd);
    return r;
  }
  if (S_ISDIR(st.st_mode)) {
    r.error = os_error_text(EISDIR);
    close(fd);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.error = "not a regular file";
    close(fd);
    return r;
  }
  if (static_cast<size_t>(st.st_size) > max_bytes) {
    r.error = "file is larger than " + std::to_string(max_bytes) + " bytes";
    close(fd);
    return r;
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 65536);
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = os_error_text(errno);
      close(fd);
      return r;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > max_bytes) {
      r.error = "file is larger than " + std::to_string(max_bytes) + " bytes";
      close(fd);
      return r;
    }
  }
  close(fd);
  out.resize(got);
  r.bytes = std::move(out);
  return r;
}

} // namespace mirevolt
