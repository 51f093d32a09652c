/*
 * Reads the organisation's governance records from the controller and sends its changes, each as
 * one request whose answer is returned as it comes. Readers go through fixture_or with their
 * request inside a lambda, so in end-to-end mode no query is built and no request leaves. Both
 * rotation decisions share one body builder, and revocation encodes the device id into its path
 * before the step-up delete.
 */
#include "cloud/controller/governance.hpp"

#include "app/e2e.hpp"
#include "cloud/controller/client.hpp"

#include <algorithm>

namespace mirevolt {
namespace {

// The fixture's value when end-to-end mode holds one; else the cloud's answer.
template <class Fetch>
Result<ordered_json> fixture_or(AppState& state, std::string_view fixture_key, Fetch fetch) {
  // `fetch` runs only when no fixture is held; with a fixture, the reader's arguments, such as the
  // audit limit or scope, go unused.
  if (auto fixture = get_e2e_fixture(state, fixture_key)) return ordered_json(*fixture);
  return fetch();
}

ordered_json rotation_body(const std::string& instance_id, const std::string& key_id) {
  // Both decisions send the same two string keys, instanceId then keyId.
  ordered_json body = ordered_json::object();
  body["instanceId"] = instance_id;
  body["keyId"] = key_id;
  return body;
}

} // namespace

uint32_t effective_audit_limit(std::optional<uint32_t> limit) {
  // Examples: no limit gives 200; 0 is raised to 1; 900 is cut to 500; 350 stays 350.
  return std::clamp(limit.value_or(kAuditDefaultLimit), uint32_t{1}, kAuditMaxLimit);
}

Result<ordered_json> get_pending_rotations(AppState& state) {
  return fixture_or(state, "pending_rotations",
                    [&] { return controller_get(state, "/api/device/pending-rotations"); });
}

Result<ordered_json> approve_pending_rotation(AppState& state, const std::string& instance_id,
                                              const std::string& key_id) {
  return controller_post_with_step_up(state, "/api/device/approve-rotation",
                                      rotation_body(instance_id, key_id), true);
}

Result<ordered_json> reject_pending_rotation(AppState& state, const std::string& instance_id,
                                             const std::string& key_id) {
  return controller_post_with_step_up(state, "/api/device/reject-rotation",
                                      rotation_body(instance_id, key_id), true);
}

Result<ordered_json> get_controller_devices(AppState& state,
                                            const std::optional<std::string>& scope) {
  return fixture_or(state, "controller_devices", [&] {
    std::optional<QueryPairs> query;
    if (scope) query = QueryPairs{{"scope", *scope}};
    return controller_get(state, "/api/controllers", query);
  });
}

Result<ordered_json> revoke_controller_device(AppState& state,
                                              const std::string& controller_device_id) {
  auto path = controller_path("/api/controllers/{}", {controller_device_id});
  // An id the path builder rejects returns its error before any request is made.
  if (!path) return failure(std::move(path).error());
  return controller_delete_with_step_up(state, *path, true);
}

Result<ordered_json> get_org_context(AppState& state) {
  return fixture_or(state, "organization_context",
                    [&] { return controller_get(state, "/api/org"); });
}

Result<ordered_json> get_org_members(AppState& state) {
  return fixture_or(state, "organization_members",
                    [&] { return controller_get(state, "/api/org/members"); });
}

Result<ordered_json> get_org_security_policy(AppState& state) {
  return fixture_or(state, "security_policy",
                    [&] { return controller_get(state, "/api/org/security-policy"); });
}

Result<ordered_json> update_org_security_policy(AppState& state, const json& policy) {
  return controller_patch(state, "/api/org/security-policy", ordered_json(policy), true);
}

Result<ordered_json> get_audit_events(AppState& state, std::optional<uint32_t> limit,
                                      const std::optional<std::string>& event_type) {
  return fixture_or(state, "audit_events", [&] {
    // The clamped limit pair is always sent and comes first; eventType is appended only when
    // given, even if it is empty.
    QueryPairs query{{"limit", std::to_string(effective_audit_limit(limit))}};
    if (event_type) query.emplace_back("eventType", *event_type);
    return controller_get(state, "/api/audit", query);
  });
}

} // namespace mirevolt
