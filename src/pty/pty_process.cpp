/*
 * Holds the master end of a pseudo-terminal and the program started on it. `read_now` and
 * `write_now` act on the non-blocking descriptor and report EAGAIN as Empty, or as unwritten bytes
 * left in `bytes`. Waits and the stop's handlers run on the master's strand. `stop` sets an atomic
 * flag that every read, write and wait checks, and then cancels waits on the strand. `PtyWriter`
 * queues what the terminal will not take now and drains it through repeated writable waits.
 */
#include "pty/pty_process.hpp"

#include "base/result.hpp"
#include "base/runtime.hpp"

#include "base/spawn_setup.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace mirevolt {

PtyMaster::PtyMaster(boost::asio::io_context& io, int fd)
    : strand_(boost::asio::make_strand(io)), descriptor_(strand_, fd) {}

PtyMaster::ReadOutcome PtyMaster::read_now(char* buf, size_t cap, size_t& n) {
  n = 0;
  // Checked first, so a stopped terminal reads as ended even while a descendant still holds the
  // slave end and output keeps arriving.
  if (stopped_.load(std::memory_order_relaxed)) return ReadOutcome::End;
  for (;;) {
    ssize_t r = ::read(descriptor_.native_handle(), buf, cap);
    if (r > 0) {
      n = static_cast<size_t>(r);
      return ReadOutcome::Data;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) return ReadOutcome::Empty;
    return ReadOutcome::End; // EIO: every holder of the slave end has closed it
  }
}

void PtyMaster::wait(boost::asio::posix::stream_descriptor::wait_type type,
                     std::function<void(bool)> then) {
  // Once stopped, `then` runs at once on the caller's thread rather than on the strand.
  if (stopped_.load()) {
    then(false);
    return;
  }
  descriptor_.async_wait(
      type, boost::asio::bind_executor(strand_, [self = shared_from_this(), then = std::move(then)](
                                                    const boost::system::error_code& ec) {
        // A wait that `stop` cancels completes with an error, so its handler gets false.
        then(!ec && !self->stopped_.load());
      }));
}

void PtyMaster::when_readable(std::function<void(bool)> then) {
  wait(boost::asio::posix::stream_descriptor::wait_read, std::move(then));
}

void PtyMaster::when_writable(std::function<void(bool)> then) {
  wait(boost::asio::posix::stream_descriptor::wait_write, std::move(then));
}

void PtyMaster::stop() {
  // Only the first stop posts the cancel; the flag is set before it, so no new wait can begin
  // afterwards.
  if (stopped_.exchange(true)) return;
  boost::asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->descriptor_.cancel(ignored);
    self->stop_handled_ = true;
    auto handlers = std::move(self->stop_handlers_);
    for (auto& h : handlers)
      h();
  });
}

void PtyMaster::on_stop(std::function<void()> then) {
  // `stop_handled_` has no lock, so this runs only on the strand.
  if (stop_handled_)
    then();
  else
    stop_handlers_.push_back(std::move(then));
}

Status PtyMaster::resize(TerminalSize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (ioctl(descriptor_.native_handle(), TIOCSWINSZ, &ws) != 0)
    return failure(os_error_text(errno));
  return {};
}

pid_t PtyMaster::foreground_group() const {
  return tcgetpgrp(const_cast<boost::asio::posix::stream_descriptor&>(descriptor_).native_handle());
}

Status PtyMaster::write_now(std::string_view& bytes) {
  while (!bytes.empty()) {
    if (stopped_.load(std::memory_order_relaxed)) return failure(os_error_text(EIO));
    ssize_t n = ::write(descriptor_.native_handle(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full terminal is not a failure: `bytes` keeps the unwritten rest for the caller to queue.
    if (n < 0 && errno == EAGAIN) return {};
    // A zero-byte write is treated as EIO.
    return failure(os_error_text(n < 0 ? errno : EIO));
  }
  return {};
}

Status PtyWriter::write(std::string_view bytes) {
  std::lock_guard g(lock);
  // A stored failure is returned by every later write.
  if (!failed) return failed;
  if (!draining) {
    if (Status written_now = master->write_now(bytes); !written_now)
      return failed = std::move(written_now);
    if (bytes.empty()) return {};
    pending.assign(bytes);
    written = 0;
    draining = true;
    // The first wait is posted to the strand because waits are made there, one at a time.
    boost::asio::post(master->strand(), [self = shared_from_this()] {
      self->master->when_writable([self](bool writable) { self->drain(writable); });
    });
    return {};
  }
  // A write that would push the queue past the limit fails with EAGAIN but is not stored, so later
  // smaller writes can still succeed.
  if (pending.size() - written + bytes.size() > kMaxPending) return failure(os_error_text(EAGAIN));
  // What the terminal took goes before the queue grows again.
  if (written > 0 && written >= pending.size() / 2) {
    pending.erase(0, written);
    written = 0;
  }
  pending.append(bytes);
  return {};
}

size_t PtyWriter::pending_bytes() {
  std::lock_guard g(lock);
  return pending.size() - written;
}

void PtyWriter::drain(bool writable) {
  {
    std::lock_guard g(lock);
    std::string_view rest(pending);
    rest.remove_prefix(written);
    // A false wake means the terminal stopped, which fails the queue with EIO.
    Status outcome = writable ? master->write_now(rest) : failure(os_error_text(EIO));
    written = pending.size() - rest.size();
    if (!outcome || rest.empty()) {
      if (!outcome) failed = std::move(outcome);
      // The swap releases the buffer's memory, and clearing `draining` lets the next write try the
      // terminal directly.
      std::string().swap(pending);
      written = 0;
      draining = false;
      return;
    }
  }
  // Unlocked: a stopped terminal answers at once.
  master->when_writable([self = shared_from_this()](bool ok) { self->drain(ok); });
}

Result<SpawnedPty> spawn_on_pty(const PtyCommand& command, int* error_number) {
  int ignored_errno = 0;
  int& err = error_number ? *error_number : ignored_errno;
  // O_NOCTTY keeps this process from taking the terminal as its own controlling terminal.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char slave_name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, slave_name, sizeof slave_name) != 0) {
    err = errno;
    std::string text = "failed to openpty: " + os_error_text(errno);
    if (master >= 0) close(master);
    return failure(std::move(text));
  }
  winsize ws{};
  ws.ws_row = command.size.rows;
  ws.ws_col = command.size.cols;
  if (ioctl(master, TIOCSWINSZ, &ws) != 0 ||
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
    err = errno;
    std::string text = "failed to openpty: " + os_error_text(errno);
    close(master);
    return failure(std::move(text));
  }
  auto pty = std::make_shared<PtyMaster>(process_runtime().io(), master);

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
  // The slave opened on fd 0 is copied to stdout and stderr; everything from fd 3 up, the master
  // included, is closed in the child.
  posix_spawn_file_actions_adddup2(&sa.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&sa.actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions, command.cwd->c_str());

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &sa.actions, &sa.attr, cargv.data(), cenv.data());
  // `posix_spawnp` returns its error number rather than setting errno.
  err = rc;
  if (rc != 0) return failure("failed to spawn " + command.program + ": " + os_error_text(rc));
  // Opened before anyone reaps the program, so the pid cannot belong to another process.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); // close-on-exec
  return SpawnedPty{std::move(pty), pid, pidfd};
}

} // namespace mirevolt
