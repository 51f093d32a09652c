#include "cloud/sign_in_flow.hpp"

#include "cloud/clock.hpp"
#include "cloud/settings.hpp"

#include <memory>

namespace mirevolt {

void run_sign_in_flow(CallbackServer& server, const AppHandlePtr& app, TaskControl& task,
                      std::chrono::milliseconds wait_limit, const SignInEvents& events,
                      const std::function<Result<json>(const std::string& code)>& exchange) {
  CallbackWait waited = server.wait(task, wait_limit);
  // The flag is checked before every event.
  auto announce = [&](std::string_view event, const json& payload) {
    if (task.stop_requested()) return false;
    if (app) emit_logged(*app, event, payload);
    return true;
  };
  switch (waited.outcome) {
  case CallbackOutcome::Aborted:
  case CallbackOutcome::Closed:
  case CallbackOutcome::ServerEnded:
    return;
  case CallbackOutcome::TimedOut:
    announce(events.timeout, nullptr);
    return;
  case CallbackOutcome::Message:
    break;
  }
  auto code = waited.message.find("code");
  Result<json> outcome = code != waited.message.end() && code->is_string()
                             ? exchange(code->get<std::string>())
                             : Result<json>(failure(std::string(events.missing_code)));
  bool told =
      outcome ? announce(events.complete, *outcome) : announce(events.error, json(outcome.error()));
  if (told) (void)cloud_sleep(task, kSignInPause);
}

Result<SignInStart> start_sign_in(Guarded<std::optional<TaskHandle>>& slot,
                                  boost::asio::io_context& io, CallbackFlow flow,
                                  std::function<void(CallbackServer&, TaskControl&)> body) {
  abort_task(slot);
  auto server = open_callback_server(io, std::move(flow), cloud_settings().callback_idle_limit);
  if (!server) return failure(server.error());
  SignInStart start{(*server)->nonce(), (*server)->port()};
  // The receiving end goes with the last owner of the server, when the task ends. Aborting the
  // task closes the port before the abort returns.
  TaskHandle task = spawn_callback_flow(std::move(*server), std::move(body));
  // A sign-in racing this one must not leave its flow running unseen.
  replace_task(slot, std::move(task));
  return start;
}

} // namespace mirevolt
