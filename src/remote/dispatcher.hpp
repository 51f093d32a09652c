#pragma once
// The remote command dispatcher: the fixed set of commands that a logged-in browser (the proxy
// socket) or a controller (the relay link) may run. Most rows run the desktop command of the
// same name; a few answer differently, refuse, or do nothing.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

// Blocking: reads files, starts programs, talks to the display, may wait on the network.
// Answers a JSON value (objects with sorted keys) or an error text; never throws.
Result<json> remote_proxy_dispatch(const AppStatePtr& state, std::string_view command,
                                   const json& args, const AppHandlePtr& app);

// Runs one `remote_proxy_dispatch` on `pool` and calls `done` once, on that pool's thread,
// with its outcome. Returns at once. A call that fails unexpectedly (an exception escaping a
// body) is answered with an error text that describes it.
//
//   remote_dispatch_blocking(runtime.blocking_pool(), state, app, "pty_spawn",
//                            {{"cwd", "/tmp"}, {"command", ""}},
//                            [](Result<json> r) { ... });
void remote_dispatch_blocking(boost::asio::thread_pool& pool, AppStatePtr state, AppHandlePtr app,
                              std::string command, json args,
                              std::function<void(Result<json>)> done);

// One `remote_proxy_dispatch` on the calling thread; an exception escaping a body is answered
// with an error text that describes it.
Result<json> remote_dispatch_now(const AppStatePtr& state, const AppHandlePtr& app,
                                 std::string_view command, const json& args);

// Whether the desktop runs `command` inline, one at a time in arrival order (`pty_write`,
// `pty_resize` ...): a remote session keeps that order for them too.
bool remote_command_runs_inline(std::string_view command);

// The command names in the order they are compared.
std::vector<std::string_view> remote_command_names();

} // namespace mirevolt
