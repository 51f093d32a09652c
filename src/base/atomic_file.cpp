#include "base/atomic_file.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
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

bool is_temporary_of(std::string_view entry, std::string_view target_name) {
  std::string prefix = "." + std::string(target_name.substr(0, 120)) + ".tmp-";
  if (entry.size() != prefix.size() + 16 || !entry.starts_with(prefix)) return false;
  for (char c : entry.substr(prefix.size()))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void remove_stale_temporaries_at(int dirfd, std::string_view target_name) {
  int list_fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = fdopendir(list_fd);
  if (!dir) {
    close(list_fd);
    return;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  while (dirent* e = readdir(dir)) {
    if (!is_temporary_of(e->d_name, target_name)) continue;
    int fd = openat(list_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st, again;
    // A writer locks its temporary at once; the age covers the moment before it does.
    bool stale = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                 now.tv_sec - st.st_mtim.tv_sec >= kStaleTemporaryAge.count() &&
                 flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale && fstatat(list_fd, e->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        again.st_dev == st.st_dev && again.st_ino == st.st_ino)
      unlinkat(list_fd, e->d_name, 0);
    close(fd);
  }
  closedir(dir);
}

namespace {

// Flock errors that mean the file system has no such locks: no sweeper can take one either, so
// an unlocked temporary is as safe as a locked one.
bool locks_unsupported(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS;
}

// A sweeper that found the new temporary before its writer locked it may have removed it
// meanwhile: whether `name` in the folder is still the file open as `fd`.
bool still_named(int dirfd, const std::string& name, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

Result<OpenTemporary> create_temporary_at(int dirfd, std::string_view target_name) {
  remove_stale_temporaries_at(dirfd, target_name);
  // Each attempt that loses its temporary to a sweeper stalled for kStaleTemporaryAge; a few
  // in a row mean something else removes them.
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    OpenTemporary tmp{.name = temp_file_name(target_name)};
    tmp.fd =
        openat(dirfd, tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (tmp.fd < 0) return failure(os_error_text(errno));
    // Held until the descriptor is closed: the mark of a live writer. A sweeper holds it only
    // for a moment, so this waits for it.
    int locked;
    while ((locked = flock(tmp.fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0 && !locks_unsupported(errno)) {
      int err = errno;
      close(tmp.fd);
      unlinkat(dirfd, tmp.name.c_str(), 0);
      return failure("cannot lock the temporary file " + tmp.name + ": " + os_error_text(err));
    }
    if (still_named(dirfd, tmp.name, tmp.fd)) return tmp;
    close(tmp.fd);
  }
  return failure("the temporary files of " + std::string(target_name) +
                 " kept being removed before they were written");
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

Status write_file_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions options) {
  auto written = write_file_atomic_checked(path, bytes, options, {});
  if (!written) return failure(std::move(written).error());
  return {};
}

Result<WriteOutcome> write_file_atomic_checked(const fs::path& path, std::string_view bytes,
                                               AtomicWriteOptions options,
                                               const std::function<bool()>& still_current) {
  fs::path target = options.follow_link ? resolve_final_links(path) : path;
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  mode_t mode = options.new_file_mode;
  struct stat st;
  bool existed =
      options.adopt_existing &&
      (options.follow_link ? stat(target.c_str(), &st) : lstat(target.c_str(), &st)) == 0 &&
      S_ISREG(st.st_mode);
  if (existed) mode = st.st_mode & options.kept_mode_bits;

  int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return failure(os_error_text(errno));
  auto created = create_temporary_at(dfd, target.filename().string());
  if (!created) {
    close(dfd);
    return failure(created.error());
  }
  int fd = created->fd;
  const std::string& tmp = created->name;
  auto fail = [&](Result<WriteOutcome> outcome) {
    if (fd >= 0) close(fd);
    unlinkat(dfd, tmp.c_str(), 0);
    close(dfd);
    return outcome;
  };
  auto failed = [](int err) { return Result<WriteOutcome>(failure(os_error_text(err))); };
  if (Status written = write_fully(fd, bytes); !written) return fail(failure(written.error()));
  if (fchmod(fd, mode) != 0) return fail(failed(errno));
  if (existed && geteuid() == 0) (void)fchown(fd, st.st_uid, st.st_gid);
  if (fsync(fd) != 0) return fail(failed(errno));
  if (still_current && !still_current()) return fail(WriteOutcome::TargetChanged);
  if (renameat(dfd, tmp.c_str(), dfd, target.filename().c_str()) != 0) return fail(failed(errno));
  int closed = close(fd);
  int close_err = errno;
  close(dfd);
  if (int sync_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); sync_fd >= 0) {
    fsync(sync_fd);
    close(sync_fd);
  }
  // The data was synced before the rename; a late close error is still reported.
  if (closed != 0) return failed(close_err);
  return WriteOutcome::Written;
}

Result<std::string> read_file(const fs::path& path, size_t max_bytes) {
  // O_NONBLOCK so a FIFO cannot hang the open; checked to be regular below.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(os_error_text(errno));
  auto fail = [fd](std::string text) {
    close(fd);
    return failure(std::move(text));
  };
  auto too_large = [&] {
    return fail("file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<size_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 65536);
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > max_bytes) return too_large();
  }
  close(fd);
  out.resize(got);
  return out;
}

} // namespace mirevolt
