#pragma once
// The organisation's governance as a controller sees it: pending key rotations and their
// decisions, controller devices and their revocation, the organisation, its members, security
// policy and audit log. Each call is one request of the controller client whose answer is
// returned unchanged; the readers answer from the end-to-end fixture when one is set. Only the
// four changing actions carry the step-up token.
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace mirevolt {

inline constexpr uint32_t kAuditDefaultLimit = 200;
inline constexpr uint32_t kAuditMaxLimit = 500;

// 200 when absent; then held between 1 and 500.
uint32_t effective_audit_limit(std::optional<uint32_t> limit);

Result<ordered_json> get_pending_rotations(AppState& state);
Result<ordered_json> approve_pending_rotation(AppState& state, const std::string& instance_id,
                                              const std::string& key_id);
Result<ordered_json> reject_pending_rotation(AppState& state, const std::string& instance_id,
                                             const std::string& key_id);
// `scope` present (even empty) is sent as the one query pair; absent sends no query.
Result<ordered_json> get_controller_devices(AppState& state,
                                            const std::optional<std::string>& scope);
Result<ordered_json> revoke_controller_device(AppState& state,
                                              const std::string& controller_device_id);

Result<ordered_json> get_org_context(AppState& state);
Result<ordered_json> get_org_members(AppState& state);
Result<ordered_json> get_org_security_policy(AppState& state);
// The policy value itself is the body, null included.
Result<ordered_json> update_org_security_policy(AppState& state, const json& policy);
Result<ordered_json> get_audit_events(AppState& state, std::optional<uint32_t> limit,
                                      const std::optional<std::string>& event_type);

} // namespace mirevolt
