#pragma once
// The IPC command dispatcher: each command runs inline (one at a time, in arrival order, on
// the serial lane), spawned (concurrently, on the command lane) or asynchronously (the
// body starts its work and returns; its answer comes later, holding no thread meanwhile).
// Commands are declared by their subsystems' command files; the dispatcher only holds what it
// is given.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/record_json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mirevolt {

enum class RunMode { Inline, Spawned, Async };

// A command's outcome: a JSON value, an error text, or (quit_app) no answer at all.
struct Answer {
  enum class Kind { Value, Error, None } kind = Kind::Value;
  ordered_json value; // fixed records keep their declared order
  std::string error;

  static Answer ok(ordered_json v = nullptr) { return {Kind::Value, std::move(v), {}}; }
  static Answer fail(std::string e) { return {Kind::Error, nullptr, std::move(e)}; }
  static Answer none() { return {Kind::None, nullptr, {}}; }
  bool is_ok() const { return kind == Kind::Value; }
};

template <class T> struct is_result : std::false_type {};
template <class T> struct is_result<Result<T>> : std::true_type {};

// The one conversion of a domain outcome into an answer: a Result's error becomes the error
// text; a value (in a Result or not) its JSON form, a Status or void result `null`.
template <class T> Answer answer(T&& outcome) {
  using D = std::decay_t<T>;
  if constexpr (is_result<D>::value) {
    if (!outcome) return Answer::fail(std::forward<T>(outcome).error());
    if constexpr (std::is_same_v<D, Status>)
      return Answer::ok(nullptr);
    else
      return Answer::ok(json_value(*outcome));
  } else {
    return Answer::ok(json_value(outcome));
  }
}

// Thrown by argument extraction; the dispatcher answers its text.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct DispatchContext {
  AppStatePtr state;
  AppHandlePtr app;
  Runtime* runtime = nullptr;
};

// One call as a body sees it: the payload and typed extraction of its arguments.
class Call {
public:
  Call(std::string_view command, const json& payload, const DispatchContext& ctx)
      : command_(command), payload_(payload), ctx_(ctx) {}

  std::string_view command() const { return command_; }
  const json& payload() const { return payload_; }
  AppState& state() const { return *ctx_.state; }
  const AppStatePtr& state_ptr() const { return ctx_.state; }
  AppHandle& app() const { return *ctx_.app; }
  const AppHandlePtr& app_ptr() const { return ctx_.app; }
  Runtime& runtime() const { return *ctx_.runtime; }
  const DispatchContext& context() const { return ctx_; }

  std::string string(std::string_view key) const;
  uint16_t u16(std::string_view key) const;
  json value(std::string_view key) const;
  // By reference: a deep value is checked before anything copies it.
  const json& array(std::string_view key) const;
  std::vector<std::string> string_list(std::string_view key) const;
  std::map<std::string, std::string> string_map(std::string_view key) const;
  std::optional<std::string> opt_string(std::string_view key) const;
  std::optional<int32_t> opt_i32(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const;

  // The value under `key`; throws the missing-key error.
  const json& required(std::string_view key) const;
  // Throws the type error for `key`.
  [[noreturn]] void type_error(std::string_view key, std::string_view mismatch) const;

private:
  const json* find(std::string_view key) const;
  std::string_view command_;
  const json& payload_;
  const DispatchContext& ctx_;
};

using CommandBody = std::function<Answer(Call&)>;

// How an asynchronous body answers, from any thread, after it has returned. Copies share one
// answer: only the first outcome counts, and a call whose every copy is dropped unanswered
// fails rather than hanging.
class Completion {
public:
  Completion(std::string_view command, std::function<void(Answer)> reply);

  // The outcome's value or error, converted as `answer` does.
  template <class T> void operator()(T&& outcome) const {
    finish(answer(std::forward<T>(outcome)));
  }
  void finish(Answer a) const;

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

using AsyncCommandBody = std::function<void(Call&, Completion)>;

// How a remote caller (a browser on the proxy socket, a controller through the relay) may run
// a command. Most commands are not remote: they answer "Unknown command: {}" there.
enum class RemoteKind {
  None,
  AsIs,    // the desktop body
  Refused, // "Not available in remote mode"
  Fixed,   // answers `fixed` and does nothing
  Own,     // `own` runs in place of the desktop body
  Only,    // a remote command with no desktop counterpart: `own` runs
};
enum class RemoteArg { Str, U16 };

struct RemoteUse {
  RemoteKind kind = RemoteKind::None;
  // Checked in order before any body runs: the first absent or ill-typed one is named.
  std::vector<std::pair<std::string_view, RemoteArg>> args = {};
  CommandBody own = {};
  json fixed = nullptr;
};

namespace remote {
using Args = std::vector<std::pair<std::string_view, RemoteArg>>;
inline RemoteUse as_is(Args args = {}) {
  return {RemoteKind::AsIs, std::move(args)};
}
inline RemoteUse refused() {
  return {RemoteKind::Refused};
}
inline RemoteUse fixed(json value) {
  return {RemoteKind::Fixed, {}, {}, std::move(value)};
}
inline RemoteUse own(CommandBody body, Args args = {}) {
  return {RemoteKind::Own, std::move(args), std::move(body)};
}
inline RemoteUse only(CommandBody body, Args args = {}) {
  return {RemoteKind::Only, std::move(args), std::move(body)};
}
} // namespace remote

// A command as its subsystem declares it, beside its body and its remote use. An Async command
// has `later` instead of `body`; a remote-only command has neither.
struct Command {
  std::string_view name;
  RunMode mode;
  CommandBody body;
  AsyncCommandBody later = {};
  RemoteUse remote = {};

  Command with(RemoteUse use) && {
    remote = std::move(use);
    return std::move(*this);
  }
  bool on_desktop() const { return remote.kind != RemoteKind::Only; }
};
using CommandList = std::vector<Command>;

inline Command async_command(std::string_view name, AsyncCommandBody later) {
  return Command{name, RunMode::Async, {}, std::move(later)};
}

struct Invocation {
  std::string command;
  json payload;
  std::function<void(Answer)> reply; // called exactly once, from any thread
};

std::string command_not_found_text(std::string_view name);

class Dispatcher {
public:
  explicit Dispatcher(DispatchContext ctx);

  // Adds commands; a name given twice is a bug.
  void add(Command command);
  void add(CommandList commands);
  bool has(std::string_view name) const;
  // Every command added, in the order added.
  const std::vector<Command>& commands() const { return commands_; }

  // False when the name is not a registered command: the caller answers not-found.
  bool dispatch(Invocation inv);
  // Dispatches and answers "command ... not found" itself for unknown names.
  void dispatch_or_not_found(Invocation inv);

  // Runs a body directly on the calling thread (the remote dispatcher and tests).
  Answer run_here(std::string_view name, const json& payload) const;

  // Dispatches and waits for the answer (tests).
  Answer call(std::string_view name, json payload = json::object());

  // Waits up to `limit` until no body this dispatcher started runs or waits for its lane: the
  // runtime outlives a dispatcher made for a while (tests). False when some still run.
  bool wait_idle(std::chrono::milliseconds limit);

  const DispatchContext& context() const { return ctx_; }

private:
  struct Running;
  // Held by each job until it has run or been dropped.
  std::shared_ptr<void> running_ticket();
  const Command* find(std::string_view name) const;
  DispatchContext ctx_;
  std::shared_ptr<Running> running_;
  std::vector<Command> commands_;
};

// Runs a body with extraction errors and exceptions turned into error answers.
Answer run_body(const CommandBody& body, std::string_view name, const json& payload,
                const DispatchContext& ctx);
// Starts an asynchronous body the same way; `reply` gets its answer once.
void start_async_body(const AsyncCommandBody& body, std::string_view name, const json& payload,
                      const DispatchContext& ctx, std::function<void(Answer)> reply);

} // namespace mirevolt
