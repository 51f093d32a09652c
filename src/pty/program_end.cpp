#include "pty/program_end.hpp"

#include "base/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <csignal>
#include <optional>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace mirevolt {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Without a process descriptor, how often the end of the program is looked for.
constexpr std::chrono::milliseconds kHangUpPoll{50};
constexpr std::chrono::milliseconds kKillPoll{5};

// With the child's lock held.
bool try_reap_locked(ChildProcess& child) {
  if (child.reaped) return true;
  int status = 0;
  pid_t r = waitpid(child.pid, &status, WNOHANG);
  if (r == child.pid || (r < 0 && errno == ECHILD)) child.reaped = true;
  return child.reaped;
}

// Ended, but maybe left a zombie: its pid, and so its process group's id, stays reserved.
bool has_ended(ChildProcess& child) {
  std::lock_guard g(child.lock);
  if (child.reaped || child.pid <= 0) return true;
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

// Waits for the program in this thread; for the process's exit only.
void reap_blocking(ChildProcess& child) {
  std::lock_guard g(child.lock);
  if (child.reaped || child.pid <= 0) return;
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.reaped = true;
}

class ProgramEnding;

struct Endings {
  std::mutex lock;
  std::unordered_set<std::shared_ptr<ProgramEnding>> under_way;
};

Endings& endings() {
  static auto* all = new Endings; // outlives every loop thread
  return *all;
}

// One program's ending. Its steps run on a strand of the event loop; `finish_now` may run the
// same steps from another thread at exit: each step is safe to repeat, under the child's lock.
class ProgramEnding : public std::enable_shared_from_this<ProgramEnding> {
public:
  ProgramEnding(asio::io_context& io, ProgramToEnd program, std::function<void()> then)
      : program_(std::move(program)), then_(std::move(then)), strand_(asio::make_strand(io)),
        timer_(strand_), deadline_(Clock::now() + kHangUpGrace) {}

  void start() {
    {
      auto& all = endings();
      std::lock_guard g(all.lock);
      all.under_way.insert(shared_from_this());
    }
    signal_groups(program_, SIGHUP);
    watch_program();
    asio::post(strand_, [self = shared_from_this()] { self->step(); });
  }

  void finish_now() {
    while (!has_ended(*program_.child) && Clock::now() < deadline_)
      std::this_thread::sleep_for(kKillPoll);
    signal_groups(program_, SIGKILL);
    reap_blocking(*program_.child);
  }

private:
  // Opened while the program is not reaped, so the pid is still the program's.
  void watch_program() {
    int fd = -1;
    {
      std::lock_guard g(program_.child->lock);
      if (program_.child->reaped || program_.child->pid <= 0) return;
      fd = static_cast<int>(syscall(SYS_pidfd_open, program_.child->pid, 0));
    }
    if (fd < 0) return; // no descriptor to spare: polled instead
    program_end_.emplace(strand_, fd);
    program_end_->async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::bind_executor(strand_, [self = shared_from_this()](
                                                              const boost::system::error_code& ec) {
                               if (ec) return;
                               self->ended_ = true;
                               self->step();
                             }));
  }

  // On the strand.
  void step() {
    if (done_) return;
    if (!killed_) {
      if (!ended_ && !has_ended(*program_.child) && Clock::now() < deadline_) {
        wait_until(program_end_ ? deadline_ : std::min(deadline_, Clock::now() + kHangUpPoll));
        return;
      }
      signal_groups(program_, SIGKILL);
      killed_ = true;
    }
    bool reaped = false;
    {
      std::lock_guard g(program_.child->lock);
      reaped = program_.child->pid <= 0 || try_reap_locked(*program_.child);
    }
    if (!reaped) {
      // The process descriptor reports the end; without one, look again soon.
      if (!program_end_ || ended_) wait_until(Clock::now() + kKillPoll);
      return;
    }
    finish();
  }

  void wait_until(Clock::time_point when) {
    timer_.expires_at(when);
    timer_.async_wait(asio::bind_executor(
        strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
          if (!ec) self->step();
        }));
  }

  void finish() {
    done_ = true;
    timer_.cancel();
    if (program_end_) {
      boost::system::error_code ignored;
      program_end_->close(ignored);
    }
    auto then = std::move(then_);
    {
      auto& all = endings();
      std::lock_guard g(all.lock);
      all.under_way.erase(shared_from_this());
    }
    if (then) then();
  }

  ProgramToEnd program_;
  std::function<void()> then_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::optional<asio::posix::stream_descriptor> program_end_; // the program's pidfd
  const Clock::time_point deadline_;
  // The strand's own.
  bool ended_ = false;
  bool killed_ = false;
  bool done_ = false;
};

} // namespace

bool reap_if_ended(ChildProcess& child) {
  std::lock_guard g(child.lock);
  return child.pid <= 0 || try_reap_locked(child);
}

void end_program_soon(ProgramToEnd program, std::function<void()> then) {
  std::make_shared<ProgramEnding>(process_runtime().io(), std::move(program), std::move(then))
      ->start();
}

void finish_program_endings() {
  std::vector<std::shared_ptr<ProgramEnding>> pending;
  {
    auto& all = endings();
    std::lock_guard g(all.lock);
    pending.assign(all.under_way.begin(), all.under_way.end());
  }
  for (const auto& ending : pending)
    ending->finish_now();
}

} // namespace mirevolt
