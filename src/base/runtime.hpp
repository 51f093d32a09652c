#pragma once
// The async runtime: an io_context on worker threads for servers, sockets and timers;
// a blocking pool for slow work; a serial executor on which inline IPC commands run
// one at a time, in arrival order.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace mirevolt {

class Runtime {
public:
  explicit Runtime(unsigned workers = 0, unsigned blocking = 32);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }

  void spawn(std::function<void()> fn);          // on the worker pool
  void spawn_blocking(std::function<void()> fn); // on the blocking pool
  void run_serial(std::function<void()> fn);     // one at a time, in arrival order

  void stop();

private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  boost::asio::thread_pool blocking_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> serial_;
  bool stopped_ = false;
};

} // namespace mirevolt
