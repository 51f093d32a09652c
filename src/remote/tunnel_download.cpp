/*
 * Installs the cloudflared program into the user data directory. The directory is XDG_DATA_HOME
 * when it is absolute, else "~/.local/share", with "mirevolt" appended. download_cloudflared
 * checks the release against this machine and its digest format, then calls
 * cloudflared_download_blocking. Downloads are serialised by download_mutex. curl writes to a
 * unique temporary file in the same directory, the file's SHA-256 is compared with the release's
 * digest, and only a match is made executable, synced and renamed into place. TempFile deletes the
 * temporary file on every failure path.
 */
#include "remote/tunnel_download.hpp"

#include "base/paths.hpp"
#include "base/process.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace mirevolt {
namespace {

std::mutex& download_mutex() {
  static std::mutex m;
  return m;
}

// Removes the temporary file on every path that does not install it.
class TempFile {
public:
  explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  // A copy would unlink the same path twice.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // An empty path makes the destructor skip the unlink.
  void release() { path_.clear(); }

private:
  std::filesystem::path path_;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Hashes from the descriptor's current offset to its end; the caller passes a freshly opened file,
// so that is the whole file.
Result<std::string> sha256_hex_of(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return failure("SHA-256 is not available");
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of failing the hash.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(os_error_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  // Each digest byte becomes two lowercase hex digits, high nibble first; for example 0xA7 gives
  // "a7". A SHA-256 digest of 32 bytes gives 64 characters.
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string seconds(std::chrono::seconds s) {
  return std::to_string(s.count());
}

// Syncing the directory persists the rename itself. Failures are ignored because the file is
// already in place.
void sync_directory(const std::filesystem::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

} // namespace

UserDirs current_user_dirs() {
  return {.xdg_data_home = env_utf8("XDG_DATA_HOME"), .home = home_dir()};
}

std::optional<std::filesystem::path> user_data_dir(const UserDirs& dirs) {
  // A relative or empty XDG_DATA_HOME is ignored. For example, "data" falls back to
  // home/".local/share", and an empty home gives none.
  if (dirs.xdg_data_home && !dirs.xdg_data_home->empty() &&
      std::filesystem::path(*dirs.xdg_data_home).is_absolute())
    return std::filesystem::path(*dirs.xdg_data_home);
  if (dirs.home.empty()) return std::nullopt;
  return dirs.home / ".local" / "share";
}

std::optional<std::filesystem::path> cloudflared_install_dir(const UserDirs& dirs) {
  auto data = user_data_dir(dirs);
  if (!data) return std::nullopt;
  return *data / "mirevolt";
}

Result<bool> download_cloudflared(const CloudflaredRelease& release, const UserDirs& dirs,
                                  const DownloadLimits& limits) {
  if (Status fits = check_tunnel_machine(release, this_machine()); !fits)
    return failure(std::move(fits).error());
  // The digest format is checked before any directory or network work.
  if (!is_sha256_hex(release.sha256)) return failure(kNoVerifiedDigestText);
  auto dir = cloudflared_install_dir(dirs);
  if (!dir) return failure("No app data dir");
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return failure(os_error_text(ec.value()));
  if (auto done = cloudflared_download_blocking(release, *dir / "cloudflared",
                                                *dir / "cloudflared.download", limits);
      !done)
    return failure(std::move(done).error());
  return true;
}

Status cloudflared_download_blocking(const CloudflaredRelease& release,
                                     const std::filesystem::path& final_path,
                                     const std::filesystem::path& leftover,
                                     const DownloadLimits& limits) {
  // Never a download without the check.
  if (!is_sha256_hex(release.sha256)) return failure(kNoVerifiedDigestText);
  std::lock_guard serial(download_mutex());

  // Removes a fixed-name file from an earlier run; a missing file is fine.
  unlink(leftover.c_str());
  // The temporary file sits beside the final path, because rename works only within one
  // filesystem.
  std::string pattern = (final_path.parent_path() / "cloudflared.download.XXXXXX").string();
  // mkstemp fills in the XXXXXX in place, so pattern then holds the real name.
  int created = mkstemp(pattern.data());
  if (created < 0) return failure(os_error_text(errno));
  // Closed because curl writes the file by its path.
  close(created);
  TempFile temp{std::filesystem::path(pattern)};

  // The runner's timeout is max_time plus a margin, so curl's own --max-time normally fires first;
  // "-L" follows redirects.
  ProcessResult curl = run_process({
      .argv = {"curl", "--connect-timeout", seconds(limits.connect_timeout), "--max-time",
               seconds(limits.max_time), "--speed-limit", std::to_string(limits.speed_limit),
               "--speed-time", seconds(limits.speed_time), "-L", "-o",
               utf8_lossy(temp.path().string()), cloudflared_download_url(release)},
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.max_time +
                                                                       limits.runner_margin),
      .max_output = 64u << 10,
  });
  if (!curl.started) return failure(curl.spawn_error);
  if (!curl.err.empty()) std::cerr << curl.err;
  if (!curl.success()) return failure("Download failed");

  int fd = open(temp.path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return failure(os_error_text(errno));
  FdCloser closer{fd};
  auto digest = sha256_hex_of(fd);
  if (!digest) return failure(std::move(digest).error());
  if (*digest != release.sha256)
    return failure("Checksum mismatch: expected " + release.sha256 + ", got " + *digest);

  // Mode 0755 is rwxr-xr-x. The data is synced before the rename, so the final name never points
  // at unsynced bytes.
  if (fchmod(fd, 0755) != 0 || fsync(fd) != 0) return failure(os_error_text(errno));
  // One rename replaces an older program atomically: the final path is never half-written.
  if (rename(temp.path().c_str(), final_path.c_str()) != 0) return failure(os_error_text(errno));
  // After the rename the temporary name is gone, so the destructor must not unlink it.
  temp.release();
  sync_directory(final_path.parent_path());
  return {};
}

} // namespace mirevolt
