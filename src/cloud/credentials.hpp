#pragma once
// The instance's link: its key in the credential store, its identity in the configuration,
// the cloud status the user sees, and the sign-out that undoes it.
#include "app/config.hpp"
#include "app/state.hpp"
#include "base/json.hpp"

#include <optional>
#include <string>

namespace mirevolt {

std::optional<std::string> cloud_load_instance_key();
// Through the swap table, so a sign-in under way never puts the deleted key back.
void cloud_delete_instance_key();
void cloud_clear_device_token(AppState& state);

// cloudEnabled, a non-empty instance id and a stored instance key (any value).
bool cloud_credentials_configured(const Config& config);
// The part of the test the configuration alone answers; no store lookup.
bool cloud_link_in_config(const Config& config);

// {"email","enabled","hasToken","instanceId"}.
json get_cloud_status();

// Aborts the three cloud tasks (never waiting), resets the relay status, deletes the key,
// drops the cached token and clears the identity from the configuration.
void cloud_sign_out(const AppStatePtr& state, bool keep_instance_id);

} // namespace mirevolt
