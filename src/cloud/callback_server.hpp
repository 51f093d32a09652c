#pragma once
// The loopback server that brings a browser sign-in's one-time code back to the desktop: one
// route, "/auth/callback", guarded by a nonce, handing the code to the waiting flow over a
// one-slot channel. The device sign-in and the controller's sign-in and step-up differ only in
// their `CallbackFlow`.
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace mirevolt {

using QueryMap = std::map<std::string, std::string>;

struct CallbackFlow {
  std::string missing_code_message;
  std::string heading;
  std::string subtitle;
  std::string redirect_url;
  // The message sent to the flow for an accepted callback with a non-empty code.
  std::function<json(const QueryMap& query, const std::string& code)> code_message;
};

inline constexpr std::string_view kInvalidAuthRequest = "Invalid auth request";
// A valid callback that came after its sign-in stopped waiting.
inline constexpr std::string_view kSignInNotWaiting =
    "This sign-in is no longer waiting for a code. Mirevolt shows how it ended.";

std::string callback_error_page(std::string_view message);
std::string callback_success_page(const CallbackFlow& flow);

// 16 bytes of the CSPRNG as 32 lowercase hexadecimal digits.
std::string new_callback_nonce();
// Constant time over the bytes; the length is compared first. Case matters.
bool callback_nonce_matches(std::string_view expected, std::string_view given);

enum class CallbackOutcome { Message, Closed, TimedOut, ServerEnded, Aborted };

struct CallbackWait {
  CallbackOutcome outcome;
  json message; // with Message
};

class CallbackServer {
public:
  struct Impl;
  explicit CallbackServer(std::shared_ptr<Impl> impl);
  // Stops accepting; connections already accepted finish their requests.
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  uint16_t port() const;
  const std::string& nonce() const;

  // Serves and waits for the first of: a message (or the channel closing), `limit`, the
  // server's end, `task`'s abort. The listener is closed when this returns; the receiving end
  // stays until the server object goes.
  CallbackWait wait(TaskControl& task, std::chrono::milliseconds limit);
  // Ends the wait as aborted and stops listening before it returns.
  void cancel();

private:
  std::shared_ptr<Impl> impl_;
};

// Starts `flow` as a task owning `server`. Its abort stops the listener at once, even before
// the task has begun to wait, so an aborted sign-in's port is shut when the abort returns.
TaskHandle spawn_callback_flow(std::shared_ptr<CallbackServer> server,
                               std::function<void(CallbackServer&, TaskControl&)> flow);

// Makes the nonce, the channel and the route and binds 127.0.0.1, port 0. Nothing is accepted
// until `wait`; connections queue meanwhile. The error is the listener's or the system's text.
Result<std::unique_ptr<CallbackServer>> open_callback_server(boost::asio::io_context& io,
                                                             CallbackFlow flow,
                                                             std::chrono::milliseconds idle_limit);

} // namespace mirevolt
