#include "app/cloud_seams.hpp"
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "app/e2e.hpp"
#include "commands/registry.hpp"
#include "remote/clients.hpp"
#include "remote/host_server.hpp"
#include "remote/password.hpp"
#include "remote/tunnel.hpp"
#include "remote/tunnel_download.hpp"

namespace mirevolt {
namespace {

template <class T> ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

Answer tunnel_status(Call& c) {
  ordered_json s;
  auto slot = c.state().tunnel.lock();
  s["running"] = *slot != nullptr;
  s["url"] = *slot ? ordered_json((*slot)->url) : ordered_json(nullptr);
  s["hasCloudflared"] = tunnel_find_cloudflared().has_value();
  return Answer::ok(std::move(s));
}

// The new hash (or none) is saved first; only then does a running server take it.
Answer store_password(Call& c, const std::optional<std::string>& hash) {
  if (auto err = update_config([&](Config& cfg) { cfg.remotePassword = hash; }))
    return Answer::fail(*err);
  remote_host_password_changed(c.state(), hash);
  return Answer::ok(true);
}

Answer set_password(Call& c) {
  std::string password = c.string("password");
  if (auto problem = remote_password_problem(password)) return Answer::fail(*problem);
  auto hashed = remote_password_hash(password);
  if (!hashed) return Answer::fail(std::move(hashed).error());
  return store_password(c, *hashed);
}

Answer auth_info(Call&) {
  Config config = load_config();
  ordered_json j;
  j["hasPassword"] = config.remotePassword.has_value();
  j["sessionExpiry"] = config.remoteSessionExpiry;
  return Answer::ok(std::move(j));
}

Answer controller_sign_out(Call& c) {
  cloud_seams().delete_controller_key();
  c.state().controller_token.set(std::nullopt);
  c.state().step_up_token.set(std::nullopt);
  if (auto err = update_config([](Config& cfg) {
        for (auto* field :
             {&cfg.cloudControllerDeviceId, &cfg.cloudControllerEmail, &cfg.cloudControllerName,
              &cfg.cloudControllerType, &cfg.cloudControllerDisplayName,
              &cfg.cloudControllerPlatform, &cfg.cloudControllerOrgId, &cfg.cloudControllerOrgName,
              &cfg.cloudControllerOrgRole, &cfg.cloudControllerOrgType,
              &cfg.cloudControllerBillingModel, &cfg.cloudControllerOwnershipModel,
              &cfg.cloudControllerEffectivePlan, &cfg.cloudControllerEffectivePlanSource,
              &cfg.cloudControllerEnforcedPlan})
          field->reset();
        cfg.cloudControllerEnabled = false;
        cfg.cloudControllerPlanModelAligned.reset();
      }))
    return Answer::fail(*err);
  return Answer::ok(true);
}

Answer controller_status(Call& c) {
  if (auto fixture = get_e2e_fixture(c.state(), "controller_status"))
    return Answer::ok(ordered_json(*fixture));
  Config cfg = load_config();
  bool has_token = cloud_seams().controller_credentials(cfg);
  auto controller_token = c.state().controller_token.copy();
  auto step_up_token = c.state().step_up_token.copy();
  ordered_json j;
  j["billingModel"] = or_null(cfg.cloudControllerBillingModel);
  if (step_up_token) j["cachedStepUpExpiresAtMs"] = step_up_token->expires_at_ms;
  if (controller_token) j["cachedTokenExpiresAtMs"] = controller_token->expires_at_ms;
  j["controllerDeviceId"] = or_null(cfg.cloudControllerDeviceId);
  j["controllerDisplayName"] = or_null(cfg.cloudControllerDisplayName);
  j["controllerPlatform"] = or_null(cfg.cloudControllerPlatform);
  j["controllerType"] = or_null(cfg.cloudControllerType);
  j["effectivePlan"] = or_null(cfg.cloudControllerEffectivePlan);
  j["effectivePlanSource"] = or_null(cfg.cloudControllerEffectivePlanSource);
  j["email"] = or_null(cfg.cloudControllerEmail);
  j["enabled"] = cfg.cloudControllerEnabled;
  j["enforcedPlan"] = or_null(cfg.cloudControllerEnforcedPlan);
  j["hasToken"] = has_token;
  j["name"] = or_null(cfg.cloudControllerName);
  j["orgId"] = or_null(cfg.cloudControllerOrgId);
  j["orgName"] = or_null(cfg.cloudControllerOrgName);
  j["orgRole"] = or_null(cfg.cloudControllerOrgRole);
  j["organizationType"] = or_null(cfg.cloudControllerOrgType);
  j["ownershipModel"] = or_null(cfg.cloudControllerOwnershipModel);
  j["planModelAligned"] = or_null(cfg.cloudControllerPlanModelAligned);
  j["shellModel"] = "dual_space";
  j["spaces"] = ordered_json{{"controlCenter", has_token}, {"localWorkspace", true}};
  return Answer::ok(std::move(j));
}

} // namespace

CommandList remote_commands() {
  using enum RunMode;
  return {
      {"start_remote_host", Spawned,
       [](Call& c) { return answer(start_remote_host(c.app_ptr(), c.state_ptr(), c.runtime())); }},
      {"get_remote_host_status", Inline,
       [](Call& c) { return answer(remote_host_status(c.state())); }},
      {"stop_remote_host", Inline,
       [](Call& c) {
         remote_host_stop(c.state());
         return answer(remote_host_status(c.state()));
       }},
      {"get_tunnel_status", Inline, tunnel_status},
      {"start_tunnel", Spawned, [](Call& c) { return answer(start_tunnel(c.state_ptr())); }},
      {"stop_tunnel", Inline, [](Call& c) { return answer(stop_tunnel(c.state())); }},
      {"download_cloudflared", Spawned,
       [](Call&) {
         return answer(download_cloudflared(cloudflared_release_setting(), current_user_dirs()));
       }},
      {"set_remote_password", Inline, set_password},
      {"clear_remote_password", Inline, [](Call& c) { return store_password(c, std::nullopt); }},
      {"get_remote_auth_info", Inline, auth_info},
      {"controller_sign_out", Inline, controller_sign_out},
      {"get_controller_status", Inline, controller_status},
      {"kick_client", Inline,
       [](Call& c) {
         if (auto done = kick_client(c.state(), c.string("clientId")); !done)
           return answer(std::move(done));
         return answer(true);
       }},
  };
}

} // namespace mirevolt
