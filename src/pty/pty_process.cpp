#include "pty/pty_process.hpp"

#include "base/result.hpp"
#include "base/runtime.hpp"

#include "base/spawn_setup.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace mirevolt {
namespace {

// With the child's lock held.
bool try_reap(ChildProcess& child) {
  if (child.reaped) return true;
  int status = 0;
  pid_t r = waitpid(child.pid, &status, WNOHANG);
  if (r == child.pid || (r < 0 && errno == ECHILD)) child.reaped = true;
  return child.reaped;
}

// Ended, but left a zombie: its pid, and so its process group's id, stays reserved.
bool has_ended(ChildProcess& child) {
  std::lock_guard g(child.lock);
  if (child.reaped) return true;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == child.pid;
}

void signal_groups(const ProgramToEnd& p, int sig) {
  std::lock_guard g(p.child->lock);
  if (p.child->reaped || p.child->pid <= 0) return;
  ::kill(-p.child->pid, sig);
  if (p.foreground_group > 0 && p.foreground_group != p.child->pid)
    ::kill(-p.foreground_group, sig);
}

} // namespace

PtyMaster::~PtyMaster() {
  close(fd_);
  close(wake_fd_);
}

bool PtyMaster::wait_for(short events) {
  pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return !stopped_.load(std::memory_order_relaxed);
}

size_t PtyMaster::read_some(char* buf, size_t cap) {
  // After a short read the terminal is most likely drained: wait first instead of
  // paying for a read that would only answer EAGAIN.
  if (last_read_short_ && !wait_for(POLLIN)) return 0;
  while (!stopped_.load(std::memory_order_relaxed)) {
    ssize_t n = ::read(fd_, buf, cap);
    if (n > 0) {
      last_read_short_ = static_cast<size_t>(n) < cap;
      return static_cast<size_t>(n);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return 0; // EIO: every holder of the slave end has closed it
    if (!wait_for(POLLIN)) return 0;
  }
  return 0;
}

Status PtyMaster::write_all(std::string_view bytes) {
  for (;;) {
    if (Status written = write_now(bytes); !written) return written;
    if (bytes.empty()) return {};
    if (!wait_for(POLLOUT)) return failure(os_error_text(EIO));
  }
}

Status PtyMaster::resize(TerminalSize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (ioctl(fd_, TIOCSWINSZ, &ws) != 0) return failure(os_error_text(errno));
  return {};
}

pid_t PtyMaster::foreground_group() const {
  return tcgetpgrp(fd_);
}

bool PtyMaster::wait_stopped(std::chrono::milliseconds bound) {
  pollfd fd{wake_fd_, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + bound;
  while (!stopped_.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
}

bool PtyMaster::wait_program(ChildProcess& child) {
  int pidfd = -1;
  {
    std::lock_guard g(child.lock);
    if (child.pid <= 0 || try_reap(child)) return true;
    // Opened while the program is not reaped, so the pid cannot belong to another process.
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  }
  for (;;) {
    if (pidfd >= 0) {
      pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) {
        close(pidfd);
        pidfd = -1;
      }
    } else {
      // No process descriptors on this system: look again every 50 ms.
      pollfd fd{wake_fd_, POLLIN, 0};
      poll(&fd, 1, 50);
    }
    std::lock_guard g(child.lock);
    if (try_reap(child) || stopped_.load()) {
      if (pidfd >= 0) close(pidfd);
      return child.reaped;
    }
  }
}

void PtyMaster::stop() {
  stopped_.store(true);
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

Status PtyMaster::write_now(std::string_view& bytes) {
  while (!bytes.empty()) {
    if (stopped_.load(std::memory_order_relaxed)) return failure(os_error_text(EIO));
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return {};
    return failure(os_error_text(n < 0 ? errno : EIO));
  }
  return {};
}

Status PtyWriter::write(std::string_view bytes) {
  std::lock_guard g(lock);
  if (!failed) return failed;
  if (!draining) {
    if (Status written = master->write_now(bytes); !written) return failed = std::move(written);
    if (bytes.empty()) return {};
    pending.assign(bytes);
    draining = true;
    auto started =
        process_runtime().blocking_pool().submit([self = shared_from_this()] { self->drain(); });
    if (!started) {
      pending.clear();
      draining = false;
      return started;
    }
    return {};
  }
  if (pending.size() + bytes.size() > kMaxPending) return failure(os_error_text(EAGAIN));
  pending.append(bytes);
  return {};
}

size_t PtyWriter::pending_bytes() {
  std::lock_guard g(lock);
  return pending.size() + in_flight;
}

void PtyWriter::drain() {
  std::unique_lock g(lock);
  while (!pending.empty()) {
    std::string chunk;
    chunk.swap(pending);
    in_flight = chunk.size();
    g.unlock();
    Status written = master->write_all(chunk); // ends with EIO when the terminal is stopped
    g.lock();
    in_flight = 0;
    if (!written) {
      pending.clear();
      failed = std::move(written);
      break;
    }
  }
  draining = false;
}

void end_programs(const std::vector<ProgramToEnd>& programs) {
  for (const auto& p : programs)
    signal_groups(p, SIGHUP);
  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool all = true;
    for (const auto& p : programs)
      all = all && has_ended(*p.child);
    if (all) break;
  }
  for (const auto& p : programs)
    signal_groups(p, SIGKILL);
  for (const auto& p : programs) {
    std::lock_guard g(p.child->lock);
    if (p.child->reaped || p.child->pid <= 0) continue;
    int status = 0;
    while (waitpid(p.child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    p.child->reaped = true;
  }
}

Result<SpawnedPty> spawn_on_pty(const PtyCommand& command) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave_name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    std::string text = "failed to openpty: " + os_error_text(errno);
    if (master >= 0) close(master);
    return failure(std::move(text));
  }
  winsize ws{};
  ws.ws_row = command.size.rows;
  ws.ws_col = command.size.cols;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ioctl(master, TIOCSWINSZ, &ws) != 0 || wake < 0 ||
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    std::string text = "failed to openpty: " + os_error_text(errno);
    close(master);
    if (wake >= 0) close(wake);
    return failure(std::move(text));
  }
  auto pty = std::make_shared<PtyMaster>(master, wake);

  // Everything the child needs is built here; the child only runs the spawn actions.
  std::vector<std::string> argv;
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> envv = command.env;
  auto cargv = c_strings(argv);
  auto cenv = c_strings(envv);

  SpawnAttrs sa;
  sa.reset_child_signals(POSIX_SPAWN_SETSID);
  // Opened after setsid and without O_NOCTTY, the slave becomes the controlling terminal.
  posix_spawn_file_actions_addopen(&sa.actions, 0, slave_name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&sa.actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, command.cwd->c_str());

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &sa.actions, &sa.attr, cargv.data(), cenv.data());
  if (rc != 0) return failure("failed to spawn " + command.program + ": " + os_error_text(rc));
  return SpawnedPty{std::move(pty), pid};
}

} // namespace mirevolt
