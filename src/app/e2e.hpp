#pragma once
#include "base/json.hpp"
#include "base/result.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

struct AppState;

// Canned answers for end-to-end tests of the cloud views.
struct DesktopE2EFixture {
  static constexpr std::array<std::string_view, 12> kMemberKeys = {
      "controllerStatus", "organizationContext", "organizationMembers", "cloudDevices",
      "pendingRotations", "controllerDevices",   "auditEvents",         "securityPolicy",
      "dispatchRuns",     "dispatchRunDetail",   "targetGroups",        "savedSnippets"};
  static constexpr std::array<std::string_view, 12> kLookupKeys = {
      "controller_status", "organization_context", "organization_members", "cloud_devices",
      "pending_rotations", "controller_devices",   "audit_events",         "security_policy",
      "dispatch_runs",     "dispatch_run_detail",  "target_groups",        "saved_snippets"};

  std::array<std::optional<json>, 12> members;
};

// "1", "true", "TRUE", "yes", "YES" in MIREVOLT_E2E; read anew each call.
bool is_e2e_mode();

// Reads the `fixture` argument: an object of the twelve members, or an array of exactly twelve.
// The error text describes the mismatch.
Result<DesktopE2EFixture> fixture_from_json(const json& value);

std::optional<json> get_e2e_fixture(AppState& state, std::string_view key);

} // namespace mirevolt
