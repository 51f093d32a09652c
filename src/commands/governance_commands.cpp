/*
 * Builds the governance commands for key rotation approvals, controller devices, organisation
 * context, members, security policy and audit events. All run spawned with the shared state and
 * have no remote entry.
 */
#include "app/dispatcher.hpp"
#include "cloud/controller/governance.hpp"
#include "commands/registry.hpp"

namespace mirevolt {

CommandList governance_commands() {
  using enum RunMode;
  return {
      {"get_pending_rotations", Spawned,
       [](Call& c) { return answer(get_pending_rotations(c.state())); }},
      {"approve_pending_rotation", Spawned,
       [](Call& c) {
         // Both ids go into locals, so instanceId is always read before keyId.
         std::string instance_id = c.string("instanceId");
         std::string key_id = c.string("keyId");
         return answer(approve_pending_rotation(c.state(), instance_id, key_id));
       }},
      {"reject_pending_rotation", Spawned,
       [](Call& c) {
         std::string instance_id = c.string("instanceId");
         std::string key_id = c.string("keyId");
         return answer(reject_pending_rotation(c.state(), instance_id, key_id));
       }},
      {"get_controller_devices", Spawned,
       [](Call& c) { return answer(get_controller_devices(c.state(), c.opt_string("scope"))); }},
      {"revoke_controller_device", Spawned,
       [](Call& c) {
         return answer(revoke_controller_device(c.state(), c.string("controllerDeviceId")));
       }},
      {"get_org_context", Spawned, [](Call& c) { return answer(get_org_context(c.state())); }},
      {"get_org_members", Spawned, [](Call& c) { return answer(get_org_members(c.state())); }},
      {"get_org_security_policy", Spawned,
       [](Call& c) { return answer(get_org_security_policy(c.state())); }},
      {"get_audit_events", Spawned,
       [](Call& c) {
         // limit and eventType are optional, read in that order and passed on as they are.
         auto limit = c.opt_u32("limit");
         auto event_type = c.opt_string("eventType");
         return answer(get_audit_events(c.state(), limit, event_type));
       }},
      {"update_org_security_policy", Spawned,
       [](Call& c) { return answer(update_org_security_policy(c.state(), c.value("policy"))); }},
  };
}

} // namespace mirevolt
