#pragma once
// Runs a remote caller's command (a browser's proxy socket, a controller through the relay)
// through the state's remote runner, off the caller's thread.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <string>

namespace mirevolt {

// Runs one call on `pool` and calls `done` once, on that pool's thread, with its outcome.
// Returns at once. A call that fails unexpectedly (an exception escaping a body) is answered
// with an error text that describes it.
//
//   remote_dispatch_blocking(runtime.blocking_pool(), state, app, "pty_spawn",
//                            {{"cwd", "/tmp"}, {"command", ""}},
//                            [](Result<json> r) { ... });
void remote_dispatch_blocking(boost::asio::thread_pool& pool, AppStatePtr state, AppHandlePtr app,
                              std::string command, json args,
                              std::function<void(Result<json>)> done);

} // namespace mirevolt
