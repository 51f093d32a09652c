/*
 * Keeps the instance's link in two places, the key in the secret store and the instance id, email
 * and enabled flag in the configuration, and answers whether both are present. Sign-out stops the
 * cloud tasks before removing either half and resets the relay status last.
 */
#include "cloud/credentials.hpp"

#include "cloud/heartbeat.hpp"
#include "cloud/key_swap.hpp"
#include "cloud/secret_store.hpp"

namespace mirevolt {

std::optional<std::string> cloud_load_instance_key() {
  return secret_store_get(kInstanceKeyEntry);
}

void cloud_delete_instance_key() {
  delete_key_entry(kInstanceKeyEntry);
}

void cloud_clear_device_token(AppState& state) {
  state.device_token.set(std::nullopt);
}

bool cloud_link_in_config(const Config& config) {
  return config.cloudEnabled && config.cloudInstanceId && !config.cloudInstanceId->empty();
}

// The configuration test comes first, so the store is read only when the configuration already
// names an enabled instance.
bool cloud_credentials_configured(const Config& config) {
  return cloud_link_in_config(config) && cloud_load_instance_key().has_value();
}

json get_cloud_status() {
  Config config = load_config();
  auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  // hasToken reports the whole credentials test, not whether a device token is cached in memory.
  return json{{"email", or_null(config.cloudUserEmail)},
              {"enabled", config.cloudEnabled},
              {"hasToken", cloud_credentials_configured(config)},
              {"instanceId", or_null(config.cloudInstanceId)}};
}

void cloud_sign_out(const AppStatePtr& state, bool keep_instance_id) {
  // Aborting only asks: a sign-out run by the heartbeat itself must not wait for itself.
  abort_task(state->device_sign_in_task);
  abort_task(state->heartbeat_task);
  abort_task(state->relay_task);
  cloud_delete_instance_key();
  cloud_clear_device_token(*state);
  // A failed configuration write is only reported: the key and token are already gone, and the
  // relay reset below still runs.
  report_if_failed("cannot record the cloud sign-out", update_config([&](Config& config) {
                     if (!keep_instance_id) config.cloudInstanceId.reset();
                     config.cloudUserEmail.reset();
                     config.cloudEnabled = false;
                   }));
  // Last: the beat this starts must find the link already gone, or it would still report.
  relay_set_connected(state, false);
  relay_set_last_error(*state, std::nullopt);
  relay_set_backoff(*state, std::nullopt);
}

} // namespace mirevolt
