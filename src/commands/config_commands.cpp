/*
 * Builds get_config and save_config_cmd, each with a local and a remote form. Both saves go
 * through save_config, which merges the data into the config inside update_config.
 */
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"

namespace mirevolt {
namespace {

Answer save_config(const json& data, MergeFrom from) {
  // The merge runs inside update_config's callback; a failed Status becomes the answer's error,
  // and success answers null.
  if (Status saved = update_config([&](Config& cfg) { merge_config(cfg, data, from); }); !saved)
    return Answer::fail(std::move(saved).error());
  return Answer::ok(nullptr);
}

} // namespace

CommandList config_commands() {
  using enum RunMode;
  return {
      Command{"get_config", Inline, [](Call&) { return answer(config_to_json(load_config())); }}
          .with(remote::own([](Call&) {
            ordered_json j = config_to_json(load_config());
            // The hash never leaves the machine; get_remote_auth_info tells whether one is set.
            j["remotePassword"] = nullptr;
            return Answer::ok(std::move(j));
          })),
      Command{"save_config_cmd", Inline,
              [](Call& c) { return save_config(c.value("data"), MergeFrom::Desktop); }}
          .with(remote::own([](Call& c) {
            const json& args = c.payload();
            // The remote payload may wrap the config in a data member or be the config itself:
            // {"data":{...}} merges the inner object, while a payload without data, or one that is
            // not an object, is merged whole.
            auto data = args.is_object() ? args.find("data") : args.end();
            const json& source = args.is_object() && data != args.end() ? *data : args;
            Answer a = save_config(source, MergeFrom::Remote);
            // Success is reported as true, and a failure is returned unchanged.
            return a.is_ok() ? Answer::ok(true) : a;
          })),
  };
}

} // namespace mirevolt
