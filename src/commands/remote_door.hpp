#pragma once
// The remote door: the commands a remote caller (a browser on the proxy socket, a controller
// through the relay) may run, read from each command's own remote use.
#include "app/dispatcher.hpp"

#include <string_view>
#include <vector>

namespace mirevolt {

// Blocking: reads files, starts programs, talks to the display, may wait on the network.
// Answers a JSON value (objects with sorted keys) or an error text; never throws.
Result<json> remote_proxy_dispatch(const AppStatePtr& state, std::string_view command,
                                   const json& args, const AppHandlePtr& app);

// The names a remote caller may send, in the order the command lists declare them.
std::vector<std::string_view> remote_command_names();

// Makes `remote_proxy_dispatch` the state's remote runner.
void install_remote_commands(AppState& state);

// Helpers for remote bodies.
// Success as `true`, the way remote callers are answered for commands that report nothing.
Answer answered_true(Answer a);
// The error with `from` at its start replaced by `to`.
Answer reworded(Answer a, std::string_view from, std::string_view to);
// Runs `body` as if called with `payload` in place of the call's own arguments.
Answer run_with(const CommandBody& body, const Call& c, const json& payload);

} // namespace mirevolt
