#pragma once
// The part every browser sign-in flow shares: wait for the code on the callback server, run
// the flow's exchange on it, tell the front end, pause.
#include "app/app_handle.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "cloud/callback_server.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// After its complete or error event a flow waits this long before it ends.
inline constexpr std::chrono::seconds kSignInPause{2};

struct SignInEvents {
  std::string_view complete;
  std::string_view error;
  std::string_view timeout;
  std::string_view missing_code; // the error when the message has no string "code"
};

// A timeout is announced with null and no pause; a closed channel or ended server ends the
// flow without a word; an aborted flow announces nothing at any point.
void run_sign_in_flow(CallbackServer& server, const AppHandlePtr& app, TaskControl& task,
                      std::chrono::milliseconds wait_limit, const SignInEvents& events,
                      const std::function<Result<json>(const std::string& code)>& exchange);

struct SignInStart {
  std::string nonce;
  uint16_t port = 0;
};

// Aborts the task in `slot` (its server with it), opens a callback server for `flow` and runs
// `body` on it in a new task that `slot` then holds. The error is the server's.
Result<SignInStart> start_sign_in(Guarded<std::optional<TaskHandle>>& slot,
                                  boost::asio::io_context& io, CallbackFlow flow,
                                  std::function<void(CallbackServer&, TaskControl&)> body);

} // namespace mirevolt
