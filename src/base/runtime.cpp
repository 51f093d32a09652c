#include "base/runtime.hpp"

namespace mirevolt {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : blocking_(BlockingPoolLimits{.max_threads = blocking}),
      serial_(boost::asio::make_strand(blocking_.get_executor())) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  guard_.emplace(io_.get_executor());
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::spawn(std::function<void()> fn) {
  boost::asio::post(io_, std::move(fn));
}

void Runtime::spawn_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_.get_executor(), std::move(fn));
}

void Runtime::run_serial(std::function<void()> fn) {
  boost::asio::post(serial_, std::move(fn));
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    t.join();
  blocking_.stop();
  blocking_.join();
}

Runtime& process_runtime() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

} // namespace mirevolt
