/*
 * Serves the remote door: from all_commands() it keeps the commands whose remote use is not None,
 * checks a remote caller's arguments against that use, and runs the body the use names.
 * remote_proxy_dispatch finds the command by name, rejects the first argument that is absent or of
 * the wrong kind, then answers by kind: Refused with a fixed error, Fixed with a stored value, Own
 * and Only with the command's remote body, AsIs with its normal body. install_remote_commands
 * makes this the state's runner and tells the remote side which commands run inline.
 */
#include "commands/remote_door.hpp"

#include "remote/dispatcher.hpp"

#include "commands/registry.hpp"

#include <vector>

namespace mirevolt {
namespace {

constexpr const char* kNotRemote = "Not available in remote mode";

// Null when args is not an object or lacks the key, so a non-object payload fails every required
// argument.
const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The desktop's range for 16-bit arguments: 0 to 65535, whole numbers only; never the low
// 16 bits of a larger one.
bool is_u16(const json* v) {
  if (v && v->is_number_unsigned()) return v->get<uint64_t>() <= 65535;
  // Example: 70000 fails, -1 fails, and 3.0 fails because a float is neither integer kind.
  if (v && v->is_number_integer()) return v->get<int64_t>() >= 0 && v->get<int64_t>() <= 65535;
  return false;
}

std::optional<std::string_view> first_bad_arg(const RemoteUse& use, const json& args) {
  for (const auto& [key, kind] : use.args) {
    const json* v = member(args, key);
    bool ok = kind == RemoteArg::Str ? v && v->is_string() : is_u16(v);
    if (!ok) return key;
  }
  return std::nullopt;
}

const std::vector<Command>& remote_table() {
  // Built once on first use as a function-local static; every later call reuses the same vector.
  static const auto table = [] {
    std::vector<Command> commands;
    for (auto& c : all_commands())
      if (c.remote.kind != RemoteKind::None) commands.push_back(std::move(c));
    return commands;
  }();
  return table;
}

// Names are compared one after another.
const Command* remote_command(std::string_view name) {
  for (const Command& c : remote_table())
    if (c.name == name) return &c;
  return nullptr;
}

Result<json> from_answer(Answer a) {
  if (!a.is_ok()) return failure(std::move(a.error));
  return json(a.value); // sorted keys, at every depth
}

} // namespace

Answer answered_true(Answer a) {
  return a.is_ok() ? Answer::ok(true) : a;
}

Answer reworded(Answer a, std::string_view from, std::string_view to) {
  // Example: error "Terminal x" with from "Terminal" and to "Pane" becomes "Pane x"; successes and
  // other errors pass unchanged.
  if (a.is_ok() || !a.error.starts_with(from)) return a;
  return Answer::fail(std::string(to) + a.error.substr(from.size()));
}

Answer run_with(const CommandBody& body, const Call& c, const json& payload) {
  return run_body(body, c.command(), payload.is_object() ? payload : json::object(), c.context());
}

std::vector<std::string_view> remote_command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : all_commands())
    if (c.remote.kind != RemoteKind::None) names.push_back(c.name);
  return names;
}

Result<json> remote_proxy_dispatch(const AppStatePtr& state, std::string_view command,
                                   const json& args, const AppHandlePtr& app) {
  const Command* found = remote_command(command);
  if (!found) return failure("Unknown command: " + std::string(command));
  const Command& c = *found;
  // Checked before the kind, so a missing argument is reported even for a command that would be
  // refused.
  if (auto bad = first_bad_arg(c.remote, args)) return failure("Missing arg: " + std::string(*bad));
  DispatchContext ctx{state, app, nullptr};
  static const json kNoArgs = json::object();
  // AsIs bodies get an empty object when args is not one, while Own and Only bodies below get args
  // exactly as sent.
  const json& payload = args.is_object() ? args : kNoArgs;
  switch (c.remote.kind) {
  case RemoteKind::Refused:
    return failure(kNotRemote);
  case RemoteKind::Fixed:
    return c.remote.fixed;
  case RemoteKind::Own:
  case RemoteKind::Only:
    return from_answer(run_body(c.remote.own, c.name, args, ctx));
  case RemoteKind::AsIs:
  case RemoteKind::None:
    break;
  }
  return from_answer(run_body(c.body, c.name, payload, ctx));
}

void install_remote_commands(AppState& state) {
  state.remote_runner = remote_proxy_dispatch;
  set_remote_inline_commands([](std::string_view command) {
    const Command* c = remote_command(command);
    // A name outside the remote table counts as not inline.
    return c && c->mode == RunMode::Inline;
  });
}

} // namespace mirevolt
