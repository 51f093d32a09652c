/*
 * Collects hook commands from the agent's global and project settings as event–command pairs,
 * ready for JSON output. parse_hooks walks the "hooks" object key by key and accepts both a flat
 * form and the agent's nested matcher form. get_hooks concatenates the two files' results, global
 * first.
 */
#include "integrations/hooks.hpp"

#include "base/record_json.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/agent_json.hpp"

namespace mirevolt {

ordered_json to_json(const HookInfo& hook) {
  static constexpr auto kFields =
      std::tuple{field("event", &HookInfo::event), field("command", &HookInfo::command)};
  return fields_to_json(hook, kFields);
}

namespace {

// The "command" member when it is a string, else the empty text.
std::string command_of(const json& element) {
  if (!element.is_object()) return {};
  auto c = element.find("command");
  return c != element.end() && c->is_string() ? c->get<std::string>() : std::string();
}

} // namespace

std::vector<HookInfo> parse_hooks(const json& settings) {
  std::vector<HookInfo> out;
  if (!settings.is_object()) return out;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return out;
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    const json& entry = it.value();
    auto add = [&](std::string command) {
      // Empty commands are skipped here; a string value directly under an event bypasses this
      // helper and is kept even when empty.
      if (!command.empty()) out.push_back({it.key(), std::move(command)});
    };
    if (entry.is_string()) {
      out.push_back({it.key(), entry.get<std::string>()});
    } else if (entry.is_array()) {
      for (const json& element : entry) {
        // An object element can contribute two commands, its own "command" and each nested hook's;
        // for example, {"command":"a","hooks":[{"command":"b"}]} under "Stop" gives Stop/a and
        // Stop/b.
        add(element.is_string() ? element.get<std::string>() : command_of(element));
        // The agent's own form: a matcher with its list of hooks.
        if (!element.is_object()) continue;
        if (auto inner = element.find("hooks"); inner != element.end() && inner->is_array())
          for (const json& hook : *inner)
            add(command_of(hook));
      }
    }
  }
  return out;
}

std::vector<HookInfo> get_hooks() {
  // Whatever read_json_file returns goes straight to parse_hooks, which yields nothing for a value
  // that is not an object.
  std::vector<HookInfo> out = parse_hooks(read_json_file(global_settings_path()));
  for (auto& h : parse_hooks(read_json_file(project_settings_path())))
    out.push_back(std::move(h));
  return out;
}

} // namespace mirevolt
