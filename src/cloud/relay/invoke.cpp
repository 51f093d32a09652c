#include "cloud/relay/invoke.hpp"

#include "remote/dispatcher.hpp"

#include <boost/asio/thread_pool.hpp>

#include <future>
#include <memory>
#include <mutex>

namespace mirevolt {
namespace {

std::mutex g_mutex;
std::shared_ptr<const RelayInvoker> g_invoker;

// The blocking threads of relay invokes. One link runs one invoke at a time, so a few threads
// serve every link there is; they live as long as the process.
boost::asio::thread_pool& relay_blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

Result<ordered_json> dispatch_and_wait(const AppStatePtr& state, const AppHandlePtr& app,
                                       const std::string& cmd, const json& args) {
  auto done = std::make_shared<std::promise<Result<json>>>();
  auto answer = done->get_future();
  remote_dispatch_blocking(relay_blocking_pool(), state, app, cmd, args,
                           [done](Result<json> r) { done->set_value(std::move(r)); });
  Result<json> r = answer.get();
  if (!r) return failure(std::move(r).error());
  return ordered_json(std::move(*r));
}

} // namespace

Result<ordered_json> relay_invoke(const AppStatePtr& state, const AppHandlePtr& app,
                                  const std::string& cmd, const json& args) {
  std::shared_ptr<const RelayInvoker> invoker;
  {
    std::lock_guard g(g_mutex);
    invoker = g_invoker;
  }
  if (invoker) return (*invoker)(state, app, cmd, args);
  return dispatch_and_wait(state, app, cmd, args);
}

void set_relay_invoker(RelayInvoker invoker) {
  std::lock_guard g(g_mutex);
  g_invoker = invoker ? std::make_shared<const RelayInvoker>(std::move(invoker)) : nullptr;
}

} // namespace mirevolt
