#include "cloud/relay/invoke.hpp"

#include "remote/dispatcher.hpp"

#include <memory>
#include <mutex>

namespace mirevolt {
namespace {

std::mutex g_mutex;
std::shared_ptr<const RelayInvoker> g_invoker;

} // namespace

Result<ordered_json> relay_invoke(const AppStatePtr& state, const AppHandlePtr& app,
                                  const std::string& cmd, const json& args) {
  std::shared_ptr<const RelayInvoker> invoker;
  {
    std::lock_guard g(g_mutex);
    invoker = g_invoker;
  }
  if (invoker) return (*invoker)(state, app, cmd, args);
  // The link waits for each answer before it reads its next frame, so the call runs on the
  // link's own task thread: invokes keep their order and no thread is handed the work.
  Result<json> r = remote_dispatch_now(state, app, cmd, args);
  if (!r) return failure(std::move(r).error());
  return ordered_json(std::move(*r));
}

void set_relay_invoker(RelayInvoker invoker) {
  std::lock_guard g(g_mutex);
  g_invoker = invoker ? std::make_shared<const RelayInvoker>(std::move(invoker)) : nullptr;
}

} // namespace mirevolt
