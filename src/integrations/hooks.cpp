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

std::vector<HookInfo> parse_hooks(const json& settings) {
  std::vector<HookInfo> out;
  if (!settings.is_object()) return out;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end() || !hooks->is_object()) return out;
  for (auto it = hooks->begin(); it != hooks->end(); ++it) {
    const json& entry = it.value();
    if (entry.is_string()) {
      out.push_back({it.key(), entry.get<std::string>()});
    } else if (entry.is_array()) {
      for (const json& element : entry) {
        std::string command;
        if (element.is_object()) {
          auto c = element.find("command");
          if (c != element.end() && c->is_string()) command = c->get<std::string>();
        } else if (element.is_string()) {
          command = element.get<std::string>();
        }
        if (!command.empty()) out.push_back({it.key(), std::move(command)});
      }
    }
  }
  return out;
}

std::vector<HookInfo> get_hooks() {
  std::vector<HookInfo> out = parse_hooks(read_json_file(global_settings_path()));
  for (auto& h : parse_hooks(read_json_file(project_settings_path())))
    out.push_back(std::move(h));
  return out;
}

} // namespace mirevolt
