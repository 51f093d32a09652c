#pragma once
// The async runtime: an io_context on worker threads for servers, sockets and timers;
// a blocking pool for slow work and for tasks that block for long; a serial executor on
// which inline IPC commands run one at a time, in arrival order.
#include "base/blocking_pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace mirevolt {

// Enough for a reader per terminal and the cloud loops beside the short jobs.
inline constexpr unsigned kBlockingThreads = 256;

class Runtime {
public:
  explicit Runtime(unsigned workers = 0, unsigned blocking = kBlockingThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  BlockingPool& blocking_pool() { return blocking_; }

  void spawn(std::function<void()> fn);          // on the worker pool
  void spawn_blocking(std::function<void()> fn); // on the blocking pool
  void run_serial(std::function<void()> fn);     // one at a time, in arrival order

  void stop();

private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
  boost::asio::strand<BlockingPool::executor_type> serial_;
  bool stopped_ = false;
};

// The program's runtime, made on first use and never destroyed: background tasks and links
// that outlive any caller run on it.
Runtime& process_runtime();

} // namespace mirevolt
