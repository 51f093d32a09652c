/*
 * Owns the program's event loop and five bounded thread-pool lanes, and sets the order in which
 * they start and stop. The constructor starts the io workers at once, under a work guard. The
 * spawn methods forward to the loop or to a lane; stop tears the loop down before the lanes. A
 * process-wide instance is created lazily and kept for the program's life.
 */
#include "base/runtime.hpp"

namespace mirevolt {

Runtime::Runtime(unsigned workers)
    : waits_(BlockingPoolLimits{
          .max_threads = kWaitThreads, .max_queued = kLaneQueue, .name = "waiting"}),
      // One thread: its queue keeps the arrival order.
      serial_(BlockingPoolLimits{.max_threads = 1, .max_queued = kLaneQueue, .name = "inline"}),
      commands_(BlockingPoolLimits{
          .max_threads = kCommandThreads, .max_queued = kLaneQueue, .name = "command"}),
      remote_(BlockingPoolLimits{
          .max_threads = kRemoteCommandThreads, .max_queued = kLaneQueue, .name = "remote"}),
      logins_(BlockingPoolLimits{
          .max_threads = kLoginThreads, .max_queued = kLoginQueue, .name = "sign-in"}) {
  // A worker count of 0 is raised to 1, so the loop always has a thread to run on.
  workers = std::max(1u, workers);
  // Without this guard, io_.run() returns as soon as no work is queued and the workers exit before
  // anything is posted.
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

Status Runtime::spawn_blocking(PoolJob job) {
  return commands_.submit(std::move(job));
}

Status Runtime::run_serial(PoolJob job) {
  return serial_.submit(std::move(job));
}

void Runtime::stop() {
  // Makes stop idempotent: the destructor calls it again after any explicit call.
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    t.join();
  // Every lane is told to stop before any is joined, so no join waits while another lane has not
  // yet been told to stop.
  for (BlockingPool* lane : {&serial_, &commands_, &remote_, &logins_, &waits_})
    lane->stop();
  for (BlockingPool* lane : {&serial_, &commands_, &remote_, &logins_, &waits_})
    lane->join();
}

std::string command_refused_text(std::string_view name, std::string_view why) {
  return "Command " + std::string(name) + " was not run: " + std::string(why) +
         "; try again in a moment";
}

Runtime& process_runtime() {
  // Function-local static initialisation runs once, even when the first calls race.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

} // namespace mirevolt
