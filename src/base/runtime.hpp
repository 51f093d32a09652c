#pragma once
// The async runtime and its lanes. Each lane has threads of its own, so no kind of work can take
// another's threads, and every lane has a cap:
// - io: the event loop's workers. Servers, sockets and timers; nothing blocks on them.
// - serial: one thread, the desktop's inline commands one at a time, in arrival order.
// - commands: the desktop's spawned (blocking) commands.
// - remote: the commands of remote browsers. Each proxy socket also bounds its own commands in
//   flight, so one client cannot hold the lane alone. (The relay link runs a controller's
//   commands one after another on its own thread.)
// - waits (`blocking_pool`): work that lives as long as a link, a flow or a child process:
//   `spawn_task` (heartbeat, relay link, sign-in flows, keyring waits), readers and reapers.
// - logins: password checks, CPU work anyone who reaches the remote host can start. Two
//   threads and a short queue; past it a check is refused and the login answers "busy".
// A lane that cannot take a job refuses it to its caller (a failed Status), and the caller
// answers with that; nothing is dropped without a word.
#include "base/blocking_pool.hpp"
#include "base/result.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mirevolt {

// Threads of each lane at most.
inline constexpr size_t kWaitThreads = 1024;
inline constexpr size_t kCommandThreads = 128;
inline constexpr size_t kRemoteCommandThreads = 64;
inline constexpr size_t kLoginThreads = 2;
// Password checks that may wait for a login thread; more are refused at once.
inline constexpr size_t kLoginQueue = 8;
// Jobs that may wait in each other lane while its threads are all busy.
inline constexpr size_t kLaneQueue = 1024;
// The event loop's workers. Its handlers are short; every hand-off between its threads costs a
// wake-up, so a few threads move terminal output to sockets faster, on less CPU, than one per core.
inline constexpr unsigned kEventLoopThreads = 2;

class Runtime {
public:
  explicit Runtime(unsigned workers = kEventLoopThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // The lane of long waits.
  BlockingPool& blocking_pool() { return waits_; }
  BlockingPool& serial_pool() { return serial_; }
  BlockingPool& command_pool() { return commands_; }
  BlockingPool& remote_pool() { return remote_; }
  BlockingPool& login_pool() { return logins_; }

  void spawn(std::function<void()> fn); // on the io workers
  // On the command lane; fails, without running `job`, when the lane cannot take it.
  Status spawn_blocking(PoolJob job);
  // On the serial lane: one at a time, in arrival order; fails as `spawn_blocking` does.
  Status run_serial(PoolJob job);

  void stop();

private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  BlockingPool waits_;
  BlockingPool serial_;
  BlockingPool commands_;
  BlockingPool remote_;
  BlockingPool logins_;
  bool stopped_ = false;
};

// The answer of a command that its lane could not take (`why`: the lane's refusal).
std::string command_refused_text(std::string_view name, std::string_view why);

// The program's runtime, made on first use and never destroyed: background tasks and links
// that outlive any caller run on it, and so do the dispatchers of the program and its tests.
Runtime& process_runtime();

} // namespace mirevolt
