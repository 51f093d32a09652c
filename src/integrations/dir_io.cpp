/*
 * Works on files through directory descriptors. open_dir_beneath reaches a folder one component at
 * a time; the read, write and remove helpers then act on one plain name inside that descriptor.
 * Empty names, ".", ".." and names with a slash are refused with EINVAL, so no call leaves the
 * opened directory. Writes go through a temporary file and a rename, and reads accept only regular
 * files within a size bound. UniqueFd owns each descriptor and closes it when replaced or
 * destroyed.
 */
#include "integrations/dir_io.hpp"

#include "base/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mirevolt {
namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The self check keeps x = std::move(x) from closing the descriptor it would then keep.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// With O_DIRECTORY and O_NOFOLLOW, a link in place of a folder fails to open instead of being
// followed. O_PATH descriptors serve only as anchors for the *at calls.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string size_text(size_t bytes) {
  // Whole mebibytes read as MiB: 32 << 20 gives "32 MiB", while 1000 gives "1000 bytes".
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Status remove_tree_rec(int parent, const std::string& name, int depth) {
  // The depth bound limits recursion, which holds one open descriptor per level.
  if (depth > 256) return failure("directory nesting is too deep");
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(os_error_text(errno));
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    return failure(os_error_text(err));
  }
  // Names are collected first and removed afterwards, so removals do not disturb the readdir
  // stream.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  Status removed;
  for (const auto& n : names) {
    struct stat st;
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // ENOENT means the entry vanished meanwhile, and it is skipped; the same holds for unlinkat
      // below.
      if (errno == ENOENT) continue;
      removed = failure(os_error_text(errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      removed = remove_tree_rec(fd, n, depth + 1);
      if (!removed) break;
    } else if (unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      removed = failure(os_error_text(errno));
      break;
    }
  }
  // closedir also closes fd, which fdopendir took over.
  closedir(dir);
  if (!removed) return removed;
  // The folder itself goes last, once emptied; this fails if something appeared in it meanwhile.
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return failure(os_error_text(errno));
  return {};
}

} // namespace

Result<UniqueFd> open_dir_beneath(const fs::path& root, const fs::path& rel, bool create) {
  // O_NOFOLLOW checks only the root's last component; links earlier in root are followed as usual.
  UniqueFd fd(open(root.c_str(), kDirFlags));
  if (!fd && create && errno == ENOENT) {
    std::error_code ec;
    // The error from create_directories is ignored; the second open reports any failure through
    // errno.
    fs::create_directories(root, ec);
    fd = UniqueFd(open(root.c_str(), kDirFlags));
  }
  if (!fd) return failure(os_error_text(errno));
  for (const auto& part : rel) {
    std::string name = part.string();
    // A rel of "a/../b" stops at ".." with EINVAL, and a trailing slash yields an empty part,
    // which fails the same way.
    if (!plain_name(name)) return failure(os_error_text(EINVAL));
    UniqueFd next(openat(fd.get(), name.c_str(), kDirFlags));
    if (!next && create && errno == ENOENT) {
      // EEXIST is accepted because another process may create the folder between the failed open
      // and mkdirat.
      if (mkdirat(fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
        return failure(os_error_text(errno));
      next = UniqueFd(openat(fd.get(), name.c_str(), kDirFlags));
    }
    if (!next) return failure(os_error_text(errno));
    fd = std::move(next);
  }
  return fd;
}

Result<FdFile> read_regular_at(int dirfd, const std::string& name, size_t max_bytes) {
  if (!plain_name(name)) return failure(os_error_text(EINVAL));
  // O_NONBLOCK so a FIFO cannot hang the open; only regular files are read.
  UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failure(os_error_text(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return failure(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return failure(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  // Device and inode identify the exact file read, for later comparison by callers.
  FdFile file{.dev = st.st_dev, .ino = st.st_ino};
  std::string too_large = "file is larger than " + size_text(max_bytes);
  // The stat size is checked first, and the loop checks again because the file may grow while it
  // is read.
  if (static_cast<size_t>(st.st_size) > max_bytes) return failure(too_large);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (;;) {
    // The buffer grows 64 KiB at a time past the stated size, so a grown file is still read to its
    // end.
    if (got == out.size()) out.resize(out.size() + 65536);
    ssize_t n = read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      // EAGAIN can come from O_NONBLOCK and is retried like an interruption.
      if (errno == EINTR || errno == EAGAIN) continue;
      return failure(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > max_bytes) return failure(too_large);
  }
  out.resize(got);
  file.bytes = std::move(out);
  return file;
}

Status write_atomic_at(int dirfd, const std::string& name, std::string_view bytes,
                       unsigned new_file_mode) {
  if (!plain_name(name)) return failure(os_error_text(EINVAL));
  mode_t mode = new_file_mode;
  struct stat st;
  // A regular file keeps its permission bits. A link or other non-directory there gets
  // new_file_mode, and the rename replaces it.
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return failure(os_error_text(EISDIR));
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  auto created = create_temporary_at(dirfd, name);
  if (!created) return failure(created.error());
  UniqueFd fd(created->fd);
  const std::string& tmp = created->name;
  // Every failure after the temporary exists removes it before returning.
  auto fail = [&](std::string text) {
    unlinkat(dirfd, tmp.c_str(), 0);
    return failure(std::move(text));
  };
  if (Status written = write_fully(fd.get(), bytes); !written) return fail(written.error());
  if (fchmod(fd.get(), mode) != 0) return fail(os_error_text(errno));
  // The data reaches the disk before the rename, so after a crash the name never shows a partly
  // written file.
  if (fsync(fd.get()) != 0) return fail(os_error_text(errno));
  // The temporary stays locked until it has its final name.
  if (renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return fail(os_error_text(errno));
  // Syncing the folder makes the rename durable. Its failure is not reported, because the new
  // content is already in place.
  UniqueFd sync_fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync_fd) fsync(sync_fd.get());
  return {};
}

Status remove_tree_at(int dirfd, const std::string& name) {
  if (!plain_name(name)) return failure(os_error_text(EINVAL));
  return remove_tree_rec(dirfd, name, 0);
}

} // namespace mirevolt
