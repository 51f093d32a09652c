#pragma once
// The stand-in's governance records: pending key rotations, controller devices, the
// organisation, its members, security policy and audit log. Tests set them (hostile texts
// included); the decisions, revocations and policy changes the product sends change them.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirevolt::testing {

class GovernanceRecords {
public:
  using Json = nlohmann::ordered_json;

private:
  template <class F> auto locked(F f) const {
    std::lock_guard g(m_);
    return f();
  }

public:
  // Each setter takes the list's items; the routes wrap them in the cloud's answer.
  void set_rotations(Json items) {
    locked([&] { rotations_ = std::move(items); });
  }
  void set_controllers(Json items) {
    locked([&] { controllers_ = std::move(items); });
  }
  void set_members(Json items) {
    locked([&] { members_ = std::move(items); });
  }
  void set_policy(Json policy) {
    locked([&] { policy_ = std::move(policy); });
  }
  void set_audit(Json events) {
    locked([&] { audit_ = std::move(events); });
  }
  // `n` generated events, the newest first, of the classes in turn.
  void generate_audit(size_t n);
  // The answer of GET /api/org; none answers the profile's active organisation.
  void set_org(std::optional<Json> org) {
    locked([&] { org_ = std::move(org); });
  }

  Json rotations() const {
    return locked([&] { return rotations_; });
  }
  Json controllers() const {
    return locked([&] { return controllers_; });
  }
  Json members() const {
    return locked([&] { return members_; });
  }
  Json policy() const {
    return locked([&] { return policy_; });
  }
  Json audit() const {
    return locked([&] { return audit_; });
  }
  std::optional<Json> org() const {
    return locked([&] { return org_; });
  }
  // "approve <keyId>" and "reject <keyId>" for each decision taken, in order.
  std::vector<std::string> decisions() const {
    return locked([&] { return decisions_; });
  }

  // Route side: remove the decided rotation / revoked device; false when unknown.
  bool decide(const std::string& verb, const std::string& key_id);
  bool revoke(const std::string& id);

private:
  mutable std::mutex m_;
  Json rotations_ = Json::array(), controllers_ = Json::array(), members_ = Json::array(),
       audit_ = Json::array(), policy_ = Json::object();
  std::optional<Json> org_;
  std::vector<std::string> decisions_;
};

} // namespace mirevolt::testing
