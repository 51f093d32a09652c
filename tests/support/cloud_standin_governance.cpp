// The stand-in's governance routes. The three decisions and the policy change are guarded by
// the step-up check; every reader fails the test when the step-up header comes.
#include "support/cloud_standin.hpp"
#include "support/standin_text.hpp"

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string_view>

namespace mirevolt::testing {
namespace {

using Json = GovernanceRecords::Json;

// The decimal value of `key` in the target's query, when there is one.
std::optional<size_t> query_number(std::string_view target, std::string_view key) {
  // Only the text after the first question mark is searched. Pairs are split on ampersands, and
  // the first pair named exactly key decides the result.
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Matching on the name followed by an equals sign keeps limit from matching a pair named
    // limits.
    if (pair.substr(0, key.size() + 1) == std::string(key) + "=") {
      std::string_view digits = pair.substr(key.size() + 1);
      // Capping the value at nine digits keeps stoul within range. An empty, signed or non-decimal
      // value, such as limit=-1 or limit=5x, gives no number instead of moving on to a later pair.
      if (digits.empty() || digits.size() > 9 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      return std::stoul(std::string(digits));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Reply ok_json(const Json& v) {
  return Reply::json(200, v.dump());
}

// The organisation fields the product reads, taken from the profile's active organisation.
std::optional<Json> org_of_profile(const std::string& profile) {
  // A profile that is not JSON, or has no object activeOrganization, gives no organisation, and
  // the route answers that with 404.
  auto p = Json::parse(profile, nullptr, false);
  if (!p.is_object() || !p.contains("activeOrganization") || !p["activeOrganization"].is_object())
    return std::nullopt;
  const Json& a = p["activeOrganization"];
  Json org = Json::object();
  // Only these keys are copied, and only when present, so a field missing from the profile is
  // missing from the answer too.
  for (const char* k : {"organizationId", "organizationName", "role", "organizationType",
                        "isPersonal", "effectivePlan", "billingModel", "ownershipModel"})
    if (a.contains(k)) org[k] = a[k];
  return org;
}

// Generated events cycle through these five types: event i takes type i % 5.
const char* const kGeneratedTypes[] = {"auth.sign_in", "device.rotation.approved",
                                       "controller.revoked", "relay.connected",
                                       "org.policy.updated"};

} // namespace

void GovernanceRecords::generate_audit(size_t n) {
  Json events = Json::array();
  for (size_t i = 0; i < n; ++i) {
    // The minute counts down with i, the hour rolls back every 60 events and the day every 1440.
    // Event 0 is stamped 23:59 and event 61 is stamped 22:58 on the same day.
    char when[32];
    // One minute apart, the newest first.
    std::snprintf(when, sizeof when, "2026-01-%02zuT%02zu:%02zu:00Z", 28 - (i / 1440) % 28,
                  23 - (i / 60) % 24, 59 - i % 60);
    // Payload n and the id follow i, and userId cycles through user-0, user-1 and user-2.
    events.push_back(Json{{"id", "evt-" + std::to_string(i)},
                          {"eventType", kGeneratedTypes[i % std::size(kGeneratedTypes)]},
                          {"createdAt", when},
                          {"payload", Json{{"n", i}}},
                          {"userId", "user-" + std::to_string(i % 3)}});
  }
  // The generated list replaces any audit set before.
  set_audit(std::move(events));
}
// Removes the first object of `list` whose `key` is `value`; false when there is none.
bool remove_first(Json& list, const char* key, const std::string& value) {
  // Non-array lists and non-object items are skipped. value with a null default turns a missing
  // key into null, which never equals the string. Only the first match is removed, so a duplicated
  // entry leaves its twin behind.
  if (!list.is_array()) return false;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->is_object() && it->value(key, Json()) == value) {
      list.erase(it);
      return true;
    }
  return false;
}

bool GovernanceRecords::decide(const std::string& verb, const std::string& key_id) {
  // Removal and recording happen under one lock, so decisions lists only rotations that existed,
  // in the order they were removed. An unknown keyId leaves both untouched.
  std::lock_guard g(m_);
  if (!remove_first(rotations_, "keyId", key_id)) return false;
  decisions_.push_back(verb + " " + key_id);
  return true;
}

bool GovernanceRecords::revoke(const std::string& id) {
  std::lock_guard g(m_);
  return remove_first(controllers_, "id", id);
}

void CloudStandIn::install_governance_routes() {
  auto& gov = governance_;
  controller_route("GET", "/api/device/pending-rotations",
                   [&gov](const RecordedRequest&, const RouteParams&) {
                     return ok_json(Json{{"pendingRotations", gov.rotations()}});
                   });
  // verb is copied into each handler, so approve-rotation and reject-rotation each record their
  // own verb.
  for (std::string verb : {"approve", "reject"})
    controller_route(
        "POST", "/api/device/" + verb + "-rotation",
        [&gov, verb](const RecordedRequest& r, const RouteParams&) {
          auto body = Json::parse(r.body, nullptr, false);
          // A body whose member_names are anything but instanceId then keyId, or whose values are
          // not strings, is refused before any record changes. Only keyId is used for the lookup.
          if (member_names(body) != std::vector<std::string>{"instanceId", "keyId"} ||
              !body["instanceId"].is_string() || !body["keyId"].is_string())
            return Reply::refuse(400, "body members");
          if (!gov.decide(verb, body["keyId"].get<std::string>()))
            return Reply::json(404, R"({"error":"rotation_not_found"})");
          return ok_json(Json{{"ok", true}});
        },
        /*guarded=*/true);
  controller_route("GET", "/api/controllers", [&gov](const RecordedRequest&, const RouteParams&) {
    return ok_json(Json{{"controllers", gov.controllers()}});
  });
  controller_route(
      "DELETE", "/api/controllers/{}",
      [&gov](const RecordedRequest&, const RouteParams& p) {
        // The path segment is percent-decoded before the lookup, so a controller id containing a
        // slash is addressed as %2F.
        if (!gov.revoke(percent_decode(p.at(0))))
          return Reply::json(404, R"({"error":"controller_not_found"})");
        return ok_json(Json{{"ok", true}});
      },
      /*guarded=*/true);
  controller_route("GET", "/api/org", [this, &gov](const RecordedRequest&, const RouteParams&) {
    std::optional<Json> org = gov.org();
    if (!org) {
      std::lock_guard g(m_);
      org = org_of_profile(profile_);
    }
    if (!org) return Reply::json(404, R"({"error":"no_active_organization"})");
    return ok_json(*org);
  });
  controller_route("GET", "/api/org/members", [&gov](const RecordedRequest&, const RouteParams&) {
    return ok_json(Json{{"members", gov.members()}});
  });
  controller_route(
      "GET", "/api/org/security-policy",
      [&gov](const RecordedRequest&, const RouteParams&) { return ok_json(gov.policy()); });
  controller_route(
      "PATCH", "/api/org/security-policy",
      [&gov](const RecordedRequest& r, const RouteParams&) {
        auto body = Json::parse(r.body, nullptr, false);
        if (!body.is_object()) return Reply::json(400, R"({"error":"invalid_policy"})");
        // Any JSON object replaces the whole policy and is echoed back, so members not sent are
        // dropped, not kept.
        gov.set_policy(body);
        return ok_json(body);
      },
      /*guarded=*/true);
  // As the cloud does: at most `limit` events, the newest first.
  controller_route("GET", "/api/audit", [&gov](const RecordedRequest& r, const RouteParams&) {
    Json events = gov.audit();
    // Without a usable limit the whole list comes back. limit=0 empties it, and a limit at or
    // above the list's size leaves it unchanged.
    if (auto limit = query_number(r.target, "limit");
        limit && events.is_array() && events.size() > *limit)
      events.erase(events.begin() + static_cast<std::ptrdiff_t>(*limit), events.end());
    return ok_json(events);
  });
}

} // namespace mirevolt::testing
