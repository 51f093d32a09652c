/*
 * Builds the command list for the agent's skills, MCP servers, memory files, hooks, settings and
 * custom workflows, plus guarded file reads and writes. Each command has a body that runs inline,
 * and all but open_agent_config_dir add a remote entry through .with. That entry is either as_is
 * or own with its own function. The own functions first repair or default fields in a copy of the
 * payload, then rerun the local body on it through run_with. Several report success as plain true
 * and reword chosen error texts.
 */
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "commands/remote_door.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/agent_folder.hpp"
#include "integrations/guarded_files.hpp"
#include "integrations/hooks.hpp"
#include "integrations/mcp.hpp"
#include "integrations/memory_files.hpp"
#include "integrations/skills.hpp"
#include "integrations/workflows.hpp"

#include <algorithm>

namespace mirevolt {
namespace {

using enum RemoteArg;

// The outcome of delete_skill goes back unchanged here; remote_delete_skill reuses this body and
// then rewrites its errors.
Answer delete_skill_body(Call& c) {
  return answer(delete_skill(c.string("path")));
}

// remote_save_mcp runs this same body on a payload whose args and env it has already replaced when
// missing or ill-typed.
Answer save_mcp_body(Call& c) {
  std::string name = c.string("name");
  std::string command = c.string("command");
  auto args = c.string_list("args");
  auto env = c.string_map("env");
  return answer(save_mcp(name, command, args, env, c.string("scope")));
}

// key is read into a local first, so it is always read before value and scope, whatever order the
// compiler gives to call arguments.
Answer set_agent_setting_body(Call& c) {
  std::string key = c.string("key");
  // By reference: a deep value is refused before anything copies it.
  const json& value = c.required("value");
  return answer(set_agent_setting(key, value, c.string("scope")));
}

// Shared by the local command and remote_save_workflows, which always passes workflows as an
// array.
Answer save_workflows_body(Call& c) {
  return answer(save_custom_workflows(c.array("workflows")));
}

// A path outside the trees and a directory that is no skill are both refusals for a remote
// caller.
Answer remote_delete_skill(Call& c) {
  // The path is read before the body runs so that a refusal can name it.
  std::string path = c.string("path");
  Answer a = delete_skill_body(c);
  // Any success is reported remotely as plain true, whatever delete_skill returned.
  if (a.is_ok()) return Answer::ok(true);
  const std::string& e = a.error;
  // A missing directory keeps its own message.
  if (e.starts_with("Skill directory not found: ")) return a;
  // Both cases become "Access denied: " plus the requested path, e.g. "Access denied: /tmp/x" for
  // a path that names a directory which is no skill.
  if (e.starts_with("Access denied: ") || e == "Failed to delete skill: not a skill directory")
    return Answer::fail("Access denied: " + path);
  return reworded(std::move(a), "Failed to delete skill: ", "");
}

// Ill-typed optional members are saved empty rather than refused.
Answer remote_save_mcp(Call& c) {
  json payload = c.payload();
  // True when every element is a string; an empty array or object passes, since all_of over
  // nothing is true.
  auto strings_only = [](const json& v) {
    return std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
  };
  // A missing args, a non-array, or an array with any non-string element is replaced by an empty
  // array, e.g. ["-v", 3] is saved as [].
  auto args = payload.find("args");
  if (args == payload.end() || !args->is_array() || !strings_only(*args))
    payload["args"] = json::array();
  // The same rule for env: a missing member, a non-object, or any non-string value gives an empty
  // object.
  auto env = payload.find("env");
  if (env == payload.end() || !env->is_object() || !strings_only(*env))
    payload["env"] = json::object();
  // save_mcp_body reads this repaired copy, not the caller's payload.
  return answered_true(run_with(save_mcp_body, c, payload));
}

Answer remote_set_agent_setting(Call& c) {
  json payload = c.payload();
  // A missing value is set to null so that the body's c.required("value") finds the member; a
  // value of any type that is present is left as sent.
  if (!payload.contains("value")) payload["value"] = nullptr;
  return answered_true(run_with(set_agent_setting_body, c, payload));
}

Answer remote_save_workflows(Call& c) {
  // A non-object payload is swapped for an empty object, so that contains and operator[] below
  // always work on an object.
  json payload = c.payload().is_object() ? c.payload() : json::object();
  // A missing or non-array workflows member becomes an empty array, which save_custom_workflows
  // then receives.
  if (!payload.contains("workflows") || !payload["workflows"].is_array())
    payload["workflows"] = json::array();
  Answer a = run_with(save_workflows_body, c, payload);
  // Success answers true; any other result gets the "Failed to write workflows: " prefix passed to
  // reworded.
  if (a.is_ok()) return Answer::ok(true);
  return reworded(std::move(a), "Failed to write workflows: ", "");
}

} // namespace

CommandList agent_config_commands() {
  using enum RunMode;
  return {
      Command{"get_skills_cmd", Inline, [](Call&) { return answer(get_skills()); }}.with(
          remote::as_is()),
      Command{"get_mcps_cmd", Inline, [](Call&) { return answer(get_mcps()); }}.with(
          remote::as_is()),
      Command{"get_memory_files_cmd", Inline, [](Call&) { return answer(get_memory_files()); }}
          .with(remote::as_is()),
      Command{"get_agent_settings_cmd", Inline, [](Call&) { return answer(get_agent_settings()); }}
          .with(remote::as_is()),
      Command{"read_file_cmd", Inline,
              [](Call& c) { return answer(guarded::read_file(c.string("path"))); }}
          .with(remote::as_is({{"path", Str}})),
      Command{"save_file_cmd", Inline,
              [](Call& c) {
                // path goes into a local before content is read, which fixes an order that
                // evaluating the call's arguments would leave unspecified.
                std::string path = c.string("path");
                return answer(guarded::save_file(path, c.string("content")));
              }}
          .with(remote::own(
              [](Call& c) {
                std::string path = c.string("path");
                // The remote form runs the same save and passes the answer through answered_true.
                return answered_true(answer(guarded::save_file(path, c.string("content"))));
              },
              {{"path", Str}, {"content", Str}})),
      Command{"delete_skill_cmd", Inline, delete_skill_body}.with(
          remote::own(remote_delete_skill, {{"path", Str}})),
      Command{"save_mcp_cmd", Inline, save_mcp_body}.with(
          remote::own(remote_save_mcp, {{"name", Str}, {"command", Str}, {"scope", Str}})),
      Command{"delete_mcp_cmd", Inline,
              [](Call& c) {
                // name is read before scope for the same reason as path above.
                std::string name = c.string("name");
                return answer(delete_mcp(name, c.string("scope")));
              }}
          .with(remote::own(
              [](Call& c) {
                std::string name = c.string("name");
                return answered_true(answer(delete_mcp(name, c.string("scope"))));
              },
              {{"name", Str}, {"scope", Str}})),
      Command{"get_hooks_cmd", Inline, [](Call&) { return answer(get_hooks()); }}.with(
          remote::as_is()),
      Command{"set_agent_setting", Inline, set_agent_setting_body}.with(
          remote::own(remote_set_agent_setting, {{"key", Str}, {"scope", Str}})),
      Command{"get_custom_workflows_cmd", Inline,
              [](Call&) { return answer(load_custom_workflows()); }}
          .with(remote::as_is()),
      Command{"save_custom_workflows_cmd", Inline, save_workflows_body}.with(
          remote::own(remote_save_workflows)),
      {"open_agent_config_dir", Inline,
       [](Call& c) { return answer(open_agent_config_folder(c.string("agent"))); }},
  };
}

} // namespace mirevolt
