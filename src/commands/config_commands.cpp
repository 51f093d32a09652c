#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"

namespace mirevolt {

CommandList config_commands() {
  using enum RunMode;
  return {
      {"get_config", Inline, [](Call&) { return answer(config_to_json(load_config())); }},
      {"save_config_cmd", Inline,
       [](Call& c) {
         json data = c.value("data");
         if (auto err = update_config([&](Config& cfg) { merge_config(cfg, data); }))
           return Answer::fail(*err);
         return Answer::ok(nullptr);
       }},
  };
}

} // namespace mirevolt
