#pragma once
// How the relay link runs a controller's invoke: through the remote command dispatcher, on the
// link's own task thread, one after another. Tests may install their own runner.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <functional>
#include <string>

namespace mirevolt {

using RelayInvoker = std::function<Result<ordered_json>(const AppStatePtr&, const AppHandlePtr&,
                                                        const std::string& cmd, const json& args)>;

Result<ordered_json> relay_invoke(const AppStatePtr& state, const AppHandlePtr& app,
                                  const std::string& cmd, const json& args);
// An empty function restores the remote command dispatcher.
void set_relay_invoker(RelayInvoker invoker);

} // namespace mirevolt
