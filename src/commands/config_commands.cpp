#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "commands/app_core_commands.hpp"

namespace mirevolt {

void register_config_commands(Dispatcher& d) {
  d.add("get_config", [](Call&) { return Answer::ok(config_to_json(load_config())); });
  d.add("save_config_cmd", [](Call& c) {
    json data = c.value("data");
    if (auto err = update_config([&](Config& cfg) { merge_config(cfg, data); }))
      return Answer::fail(*err);
    return Answer::ok(nullptr);
  });
}

} // namespace mirevolt
