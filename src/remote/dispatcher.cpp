/*
 * Runs remote commands through the state's remote runner, either at once or as a job on a blocking
 * pool. A separate, once-set predicate says which commands run inline.
 */
#include "remote/dispatcher.hpp"

#include "base/runtime.hpp"

#include <memory>
#include <mutex>

namespace mirevolt {

void remote_dispatch_blocking(BlockingPool& pool, AppStatePtr state, AppHandlePtr app,
                              std::string command, json args,
                              std::function<void(Result<json>)> done) {
  std::string name = command;
  // The callback is kept in a shared pointer so the refusal path can still reach it after the job
  // has been handed to the pool.
  auto answer = std::make_shared<std::function<void(Result<json>)>>(std::move(done));
  Status taken =
      pool.submit([state = std::move(state), app = std::move(app), command = std::move(command),
                   args = std::move(args), answer]() mutable {
        Result<json> r = remote_dispatch_now(state, app, command, args);
        // The job's app handle is dropped before the answer runs.
        app.reset();
        (*answer)(std::move(r));
      });
  if (!taken) (*answer)(failure(command_refused_text(name, taken.error())));
}

Result<json> remote_dispatch_now(const AppStatePtr& state, const AppHandlePtr& app,
                                 std::string_view command, const json& args) {
  try {
    if (state->remote_runner) return state->remote_runner(state, command, args, app);
  } catch (const std::exception& e) {
    return failure("Command " + std::string(command) + " failed: " + e.what());
  }
  // A state without a remote runner answers every command as unknown.
  return failure("Unknown command: " + std::string(command));
}

namespace {
std::function<bool(std::string_view)>& inline_commands() {
  static std::function<bool(std::string_view)> runs_inline;
  return runs_inline;
}
} // namespace

bool remote_command_runs_inline(std::string_view command) {
  // False for every command until a predicate has been set.
  return inline_commands() && inline_commands()(command);
}

void set_remote_inline_commands(std::function<bool(std::string_view)> runs_inline) {
  static std::once_flag once;
  // Only the first call takes effect; later ones are ignored.
  std::call_once(once, [&] { inline_commands() = std::move(runs_inline); });
}

} // namespace mirevolt
