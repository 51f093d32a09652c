/*
 * Call extracts typed arguments from a command payload and throws ArgumentError on a missing or
 * ill-typed key. run_body and start_async_body turn that error's text, or any other exception,
 * into an error answer. Dispatcher keeps the registered commands in a vector and sends each
 * invocation to the runtime's serial lane, its blocking pool or a spawned task, chosen by RunMode.
 * Every queued job holds a running ticket counted in the shared Running record, so wait_idle can
 * block until all jobs have run or been dropped.
 */
#include "app/dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

namespace mirevolt {

namespace {

// Names a value's kind for type-error texts and quotes scalars. For example, 5 gives "integer
// `5`", true gives "boolean `true`" and "a" gives "string" plus its dumped, quoted form. Arrays
// and objects are named without their content.
std::string describe(const json& v) {
  switch (v.type()) {
  case json::value_t::null:
    return "null";
  case json::value_t::boolean:
    return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  case json::value_t::number_integer:
  case json::value_t::number_unsigned:
    return "integer `" + v.dump() + "`";
  case json::value_t::number_float:
    return "floating point `" + v.dump() + "`";
  case json::value_t::string:
    return "string " + dump_json(v);
  case json::value_t::array:
    return "sequence";
  case json::value_t::object:
    return "map";
  default:
    return v.type_name();
  }
}

// An integer value within [lo, hi]; false for fractions, other types and out-of-range values.
bool integer_in(const json& v, int64_t lo, int64_t hi, int64_t& out) {
  // Unsigned numbers are compared with hi alone, and every caller here passes a lo of zero or
  // below. Reading them as uint64_t keeps a value above INT64_MAX from turning negative before the
  // check.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return false;
    out = n;
    return true;
  }
  // Floating-point values, even 3.0, reach this line and are rejected.
  return false;
}

} // namespace

// Gives null for a non-object payload, so its required keys report as missing and its optional
// ones come back empty.
const json* Call::find(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

const json& Call::required(std::string_view key) const {
  const json* v = find(key);
  // For key "id" of command "open" the text reads "invalid args `id` for command `open`: command
  // open missing required key id".
  if (!v)
    throw ArgumentError("invalid args `" + std::string(key) + "` for command `" +
                        std::string(command_) + "`: command " + std::string(command_) +
                        " missing required key " + std::string(key));
  return *v;
}

void Call::type_error(std::string_view key, std::string_view mismatch) const {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" +
                      std::string(command_) + "`: " + std::string(mismatch));
}

std::string Call::string(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_string()) type_error(key, "invalid type: " + describe(v) + ", expected a string");
  return v.get<std::string>();
}

uint16_t Call::u16(std::string_view key) const {
  const json& v = required(key);
  int64_t n = 0;
  if (!integer_in(v, 0, 65535, n)) {
    // An integer outside 0..65535, such as 70000, gets the "invalid value" wording. A float,
    // string or any other kind gets "invalid type".
    bool number = v.is_number_integer() || v.is_number_unsigned();
    type_error(key,
               (number ? "invalid value: " : "invalid type: ") + describe(v) + ", expected u16");
  }
  return static_cast<uint16_t>(n);
}

// Returns a copy of the value, unlike array, which hands back a reference into the payload.
json Call::value(std::string_view key) const {
  return required(key);
}

const json& Call::array(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_array()) type_error(key, "invalid type: " + describe(v) + ", expected a sequence");
  return v;
}

std::vector<std::string> Call::string_list(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_array()) type_error(key, "invalid type: " + describe(v) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first non-string element fails the whole list, and the error names the key, not the index.
  for (const auto& e : v) {
    if (!e.is_string()) type_error(key, "invalid type: " + describe(e) + ", expected a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> Call::string_map(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_object()) type_error(key, "invalid type: " + describe(v) + ", expected a map");
  std::map<std::string, std::string> out;
  // Entries land in a std::map, so the result is ordered by key rather than by the payload's
  // order.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) type_error(key, "invalid type: " + describe(*it) + ", expected a string");
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

std::optional<std::string> Call::opt_string(std::string_view key) const {
  const json* v = find(key);
  // An absent key and an explicit null both give nullopt. Any other non-string is a type error.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) type_error(key, "invalid type: " + describe(*v) + ", expected a string");
  return v->get<std::string>();
}

std::optional<int32_t> Call::opt_i32(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  int64_t n = 0;
  // Every mismatch, including a string or a float, is worded "invalid value ... expected i32"
  // here.
  if (!integer_in(*v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), n))
    type_error(key, "invalid value: " + describe(*v) + ", expected i32");
  return static_cast<int32_t>(n);
}

std::optional<uint32_t> Call::opt_u32(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  int64_t n = 0;
  if (!integer_in(*v, 0, std::numeric_limits<uint32_t>::max(), n))
    type_error(key, "invalid value: " + describe(*v) + ", expected u32");
  return static_cast<uint32_t>(n);
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Answer run_body(const CommandBody& body, std::string_view name, const json& payload,
                const DispatchContext& ctx) {
  // The Call holds the payload and context by reference, so it lives only inside this try. An
  // ArgumentError's text is answered as is. Other exceptions get the command name in front, e.g.
  // "open failed: boom".
  try {
    Call call(name, payload, ctx);
    return body(call);
  } catch (const ArgumentError& e) {
    return Answer::fail(e.what());
  } catch (const std::exception& e) {
    return Answer::fail(std::string(name) + " failed: " + e.what());
  } catch (...) {
    return Answer::fail(std::string(name) + " failed");
  }
}

struct Completion::Shared {
  std::string command;
  std::function<void(Answer)> reply;
  std::atomic<bool> answered{false};
  ~Shared() {
    // Dropping the last copy unfinished sends "{command} failed: no answer", so a caller waiting
    // on the reply is released instead of hanging.
    if (!answered && reply) reply(Answer::fail(command + " failed: no answer"));
  }
};

Completion::Completion(std::string_view command, std::function<void(Answer)> reply)
    : shared_(std::make_shared<Shared>()) {
  shared_->command = std::string(command);
  shared_->reply = std::move(reply);
}

void Completion::finish(Answer a) const {
  // exchange lets exactly one finish through, even when threads race. Later finishes and the
  // destructor's fallback are then ignored.
  if (shared_->answered.exchange(true)) return;
  if (shared_->reply) shared_->reply(std::move(a));
}

void start_async_body(const AsyncCommandBody& body, std::string_view name, const json& payload,
                      const DispatchContext& ctx, std::function<void(Answer)> reply) {
  // The completion is built before the Call, so an exception thrown anywhere below still answers
  // through it. If the body already answered and then threw, that first answer stands.
  Completion done(name, std::move(reply));
  try {
    Call call(name, payload, ctx);
    body(call, done);
  } catch (const ArgumentError& e) {
    done.finish(Answer::fail(e.what()));
  } catch (const std::exception& e) {
    done.finish(Answer::fail(std::string(name) + " failed: " + e.what()));
  } catch (...) {
    done.finish(Answer::fail(std::string(name) + " failed"));
  }
}

struct Dispatcher::Running {
  std::mutex m;
  std::condition_variable idle;
  // Number of tickets alive: jobs queued or running. idle is notified when it returns to zero.
  size_t count = 0;
};

Dispatcher::Dispatcher(DispatchContext ctx)
    : ctx_(std::move(ctx)), running_(std::make_shared<Running>()) {}

std::shared_ptr<void> Dispatcher::running_ticket() {
  {
    std::lock_guard g(running_->m);
    ++running_->count;
  }
  // An empty shared_ptr with a deleter: copies of a job share it, and the count drops once, when
  // the last copy dies, whether the job ran or was dropped. running_ is captured by value, so the
  // decrement still works after the Dispatcher is gone.
  return std::shared_ptr<void>(nullptr, [running = running_](void*) {
    std::lock_guard g(running->m);
    if (--running->count == 0) running->idle.notify_all();
  });
}

bool Dispatcher::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock g(running_->m);
  // At timeout this returns the predicate's value, so it is false while any ticket is alive.
  return running_->idle.wait_for(g, limit, [&] { return running_->count == 0; });
}

void Dispatcher::add(Command command) {
  // A remote-only command is no IPC command: the desktop answers not-found for it.
  if (!command.on_desktop()) return;
  // An Async command needs `later` and every other mode needs `body`; a missing one or a repeated
  // name throws std::logic_error.
  bool has_body = command.mode == RunMode::Async ? bool(command.later) : bool(command.body);
  if (!has_body || find(command.name))
    throw std::logic_error("command added twice or without a body: " + std::string(command.name));
  commands_.push_back(std::move(command));
}

void Dispatcher::add(CommandList commands) {
  // Reserves for the whole batch so the vector grows once.
  commands_.reserve(commands_.size() + commands.size());
  for (auto& c : commands)
    add(std::move(c));
}

// Names are compared one after another, in the order the commands were added.
const Command* Dispatcher::find(std::string_view name) const {
  for (const Command& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

bool Dispatcher::has(std::string_view name) const {
  return find(name) != nullptr;
}

bool Dispatcher::dispatch(Invocation inv) {
  const Command* command = find(inv.command);
  // true from here on means only that the name is known. A refused job is answered through the
  // reply below, not by the return value.
  if (!command) return false;
  if (command->mode == RunMode::Async) {
    // The body only starts its work; the answer arrives through the completion.
    ctx_.runtime->spawn(
        [this, ticket = running_ticket(), later = command->later, inv = std::move(inv)]() mutable {
          start_async_body(later, inv.command, inv.payload, ctx_, std::move(inv.reply));
        });
    return true;
  }
  // The name and reply are copied before inv is moved into the job, because a refused job must
  // still be answered after the move.
  std::string name = inv.command;
  auto reply = inv.reply;
  // A copy of the body: the list may still grow while this call waits for its turn.
  auto job = [this, ticket = running_ticket(), body = command->body,
              inv = std::move(inv)]() mutable {
    Answer a = run_body(body, inv.command, inv.payload, ctx_);
    // A None answer, as from quit_app, sends nothing.
    if (a.kind != Answer::Kind::None && inv.reply) inv.reply(std::move(a));
  };
  // Inline commands queue on the serial lane in arrival order. Spawned ones go to the blocking
  // pool.
  Status taken = command->mode == RunMode::Inline ? ctx_.runtime->run_serial(std::move(job))
                                                  : ctx_.runtime->spawn_blocking(std::move(job));
  // On refusal the runtime has dropped the job, releasing its ticket, and the copied reply carries
  // the refusal text.
  if (!taken && reply) reply(Answer::fail(command_refused_text(name, taken.error())));
  return true;
}

void Dispatcher::dispatch_or_not_found(Invocation inv) {
  std::string name = inv.command;
  auto reply = inv.reply;
  // The name and reply are copied first because dispatch takes inv by move.
  if (!dispatch(std::move(inv)) && reply) reply(Answer::fail(command_not_found_text(name)));
}

Answer Dispatcher::run_here(std::string_view name, const json& payload) const {
  const Command* command = find(name);
  if (!command) return Answer::fail(command_not_found_text(name));
  // The calling thread blocks on the promise until the body or one of its Completion copies
  // answers. Dropping every copy unanswered still resolves it with the "no answer" failure.
  if (command->mode == RunMode::Async) {
    std::promise<Answer> done;
    auto answered = done.get_future();
    start_async_body(command->later, name, payload, ctx_,
                     [&done](Answer a) { done.set_value(std::move(a)); });
    return answered.get();
  }
  return run_body(command->body, name, payload, ctx_);
}

Answer Dispatcher::call(std::string_view name, json payload) {
  // The promise sits behind a shared_ptr because std::function needs a copyable callable and a
  // promise can only be moved. If no reply ever comes, e.g. for a None answer, the promise is
  // abandoned and get throws std::future_error.
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  dispatch_or_not_found(
      {std::string(name), std::move(payload), [done](Answer a) { done->set_value(std::move(a)); }});
  return fut.get();
}

} // namespace mirevolt
