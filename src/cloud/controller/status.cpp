/*
 * Builds the controller's status report and performs sign-out. get_controller_status returns a
 * stored end-to-end fixture when one exists. Otherwise it combines the configuration's controller
 * keys with whatever is in the two token caches. controller_sign_out deletes the key, empties both
 * caches and clears the controller keys that sign-in and profile recording write.
 */
#include "cloud/controller/status.hpp"

#include "app/config.hpp"
#include "app/e2e.hpp"
#include "base/record_json.hpp"
#include "cloud/controller/client.hpp"

namespace mirevolt {
ordered_json get_controller_status(AppState& state) {
  // A fixture returns before the configuration or caches are read, so none of them affects the
  // answer.
  if (auto fixture = get_e2e_fixture(state, "controller_status")) return ordered_json(*fixture);
  Config cfg = load_config();
  bool control_center = controller_credentials_configured(cfg);
  bool has_token = controller_credentials_configured(cfg);
  auto token = cached_controller_token(state);
  auto step_up = cached_step_up_token(state);
  ordered_json j;
  j["billingModel"] = json_value(cfg.cloudControllerBillingModel);
  // An expiry appears only while its token is cached, whether or not that time has already passed.
  if (step_up) j["cachedStepUpExpiresAtMs"] = step_up->expires_at_ms;
  if (token) j["cachedTokenExpiresAtMs"] = token->expires_at_ms;
  j["controllerDeviceId"] = json_value(cfg.cloudControllerDeviceId);
  j["controllerDisplayName"] = json_value(cfg.cloudControllerDisplayName);
  j["controllerPlatform"] = json_value(cfg.cloudControllerPlatform);
  j["controllerType"] = json_value(cfg.cloudControllerType);
  j["effectivePlan"] = json_value(cfg.cloudControllerEffectivePlan);
  j["effectivePlanSource"] = json_value(cfg.cloudControllerEffectivePlanSource);
  j["email"] = json_value(cfg.cloudControllerEmail);
  j["enabled"] = cfg.cloudControllerEnabled;
  j["enforcedPlan"] = json_value(cfg.cloudControllerEnforcedPlan);
  j["hasToken"] = has_token;
  j["name"] = json_value(cfg.cloudControllerName);
  j["orgId"] = json_value(cfg.cloudControllerOrgId);
  j["orgName"] = json_value(cfg.cloudControllerOrgName);
  j["orgRole"] = json_value(cfg.cloudControllerOrgRole);
  j["organizationType"] = json_value(cfg.cloudControllerOrgType);
  j["ownershipModel"] = json_value(cfg.cloudControllerOwnershipModel);
  j["planModelAligned"] = json_value(cfg.cloudControllerPlanModelAligned);
  // shellModel and localWorkspace are constants. Only controlCenter depends on the configuration.
  j["shellModel"] = "dual_space";
  j["spaces"] = ordered_json{{"controlCenter", control_center}, {"localWorkspace", true}};
  return j;
}

Status controller_sign_out(AppState& state) {
  // The key goes first, then both caches, and only then the configuration. A configuration write
  // that fails still leaves the key and tokens gone.
  delete_controller_private_key();
  clear_controller_token(state);
  clear_step_up_token(state);
  return update_config([](Config& cfg) {
    for (auto* field :
         {&cfg.cloudControllerDeviceId, &cfg.cloudControllerEmail, &cfg.cloudControllerName,
          &cfg.cloudControllerType, &cfg.cloudControllerDisplayName, &cfg.cloudControllerPlatform,
          &cfg.cloudControllerOrgId, &cfg.cloudControllerOrgName, &cfg.cloudControllerOrgRole,
          &cfg.cloudControllerOrgType, &cfg.cloudControllerBillingModel,
          &cfg.cloudControllerOwnershipModel, &cfg.cloudControllerEffectivePlan,
          &cfg.cloudControllerEffectivePlanSource, &cfg.cloudControllerEnforcedPlan})
      field->reset();
    // The organization keys and planModelAligned are cleared as in record_profile, and enabled is
    // set to false.
    cfg.cloudControllerEnabled = false;
    cfg.cloudControllerPlanModelAligned.reset();
  });
}

} // namespace mirevolt
