#pragma once
// Runs a remote caller's command (a browser's proxy socket, a controller through the relay)
// through the state's remote runner, off the caller's thread.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/blocking_pool.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace mirevolt {

// Runs one call on `pool` and calls `done` once, on that pool's thread, with its outcome.
// Returns at once. A call that fails unexpectedly (an exception escaping a body) is answered
// with an error text that describes it; a call the pool cannot take, with the refusal, on the
// calling thread.
//
//   remote_dispatch_blocking(runtime.remote_pool(), state, app, "pty_spawn",
//                            {{"cwd", "/tmp"}, {"command", ""}},
//                            [](Result<json> r) { ... });
void remote_dispatch_blocking(BlockingPool& pool, AppStatePtr state, AppHandlePtr app,
                              std::string command, json args,
                              std::function<void(Result<json>)> done);

// One call on the calling thread; an exception escaping a body is answered with an error text
// that describes it.
Result<json> remote_dispatch_now(const AppStatePtr& state, const AppHandlePtr& app,
                                 std::string_view command, const json& args);

// Whether the desktop runs `command` inline, one at a time in arrival order (`pty_write`,
// `pty_resize` ...): a remote session keeps that order for them too.
// `runs_inline` answers it for every command; given once, at start-up, by the command list.
bool remote_command_runs_inline(std::string_view command);
void set_remote_inline_commands(std::function<bool(std::string_view)> runs_inline);

} // namespace mirevolt
