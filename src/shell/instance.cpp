/*
 * Keeps one process per workspace key. instance_key hashes the executable and workspace into a
 * fixed-length hex name, and instance_paths puts a lock file and a socket named after it under the
 * runtime directory. InstanceLock::take holds an exclusive flock for as long as its descriptor is
 * open, and listen_instance_socket binds the socket beside it. ask_to_show is the client side: it
 * connects, sends one request line and waits for one answer line. read_show_request is the server
 * side for each accepted connection; each side's reads share one deadline across poll and read.
 */
#include "shell/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace mirevolt::shell {

namespace {

// Both sides compare whole lines byte for byte, newline included.
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShownAnswer = "ok\n";

std::string errno_text() {
  return std::strerror(errno);
}

std::optional<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // sun_path also needs room for the terminating NUL, so a path whose length equals the array size
  // is refused; the memcpy copies size()+1 bytes to carry the NUL.
  if (p.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed each round, so an EINTR restart does not stretch the wait;
    // duration_cast truncates, so less than a millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    // Readiness also includes hangup or error conditions; the following read tells them apart.
    if (r > 0) return true;
    // A zero result is a timeout, and the next round finds no time left.
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads until `want` has come whole, the peer closes, or the deadline passes.
bool read_exactly(int fd, std::string_view want, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  char buf[64];
  // One read may return more than was wanted; the extra bytes make the final comparison fail, so a
  // peer that sends more than the one line is rejected.
  while (got.size() < want.size()) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file: the peer closed before the whole line came.
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == want;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

} // namespace

std::string instance_key(std::string_view executable, std::string_view workspace) {
  // FNV-1a over both parts: a short, stable file name, not a secret.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(executable);
  // The NUL separator keeps ("ab", "c") and ("a", "bc") from hashing alike.
  mix(std::string_view("\0", 1));
  mix(workspace);
  char out[17];
  // Sixteen zero-padded hex digits, so every key has the same length; out holds those plus the
  // terminator.
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

InstancePaths instance_paths(const std::filesystem::path& runtime_dir, std::string_view key) {
  auto dir = runtime_dir / "mirevolt";
  std::string base = "instance-" + std::string(key);
  return {dir / (base + ".lock"), dir / (base + ".sock")};
}

Result<std::optional<InstanceLock>> InstanceLock::take(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return failure(ec.message());
  // O_NOFOLLOW refuses a symlink at the lock path; O_CLOEXEC keeps the descriptor, and with it the
  // lock, out of child processes.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(errno_text());
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking the launch.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>();
    // close may change errno, so the saved value is put back before errno_text reads it.
    errno = err;
    return failure(errno_text());
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

// The moved-from lock gets -1, so its destructor does not close the descriptor now owned here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is dropped before the other's descriptor is taken.
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  release();
}

void InstanceLock::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Result<int> listen_instance_socket(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return failure("socket path too long: " + path.string());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(errno_text());
  // Only the lock holder gets here: a file left by an instance that died is stale.
  unlink(path.c_str());
  // umask is process-wide, so it is narrowed only around bind, which then creates the socket file
  // owner-only.
  mode_t old = umask(0077);
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  umask(old);
  // The error text is taken before close can overwrite errno; up to 8 pending connections can
  // queue.
  if (bound != 0 || listen(fd, 8) != 0) {
    std::string error = errno_text();
    close(fd);
    return failure(error);
  }
  return fd;
}

bool ask_to_show(const std::filesystem::path& socket_path, std::chrono::milliseconds timeout) {
  auto addr = unix_address(socket_path);
  if (!addr) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The deadline bounds only the wait for the answer; connect and send do not use it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
            write_all(fd, kShowRequest) && read_exactly(fd, kShownAnswer, deadline);
  close(fd);
  return ok;
}

bool read_show_request(int connection, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!read_exactly(connection, kShowRequest, deadline)) return false;
  (void)write_all(connection, kShownAnswer);
  return true;
}

} // namespace mirevolt::shell
