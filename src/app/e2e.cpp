/*
 * Reads the end-to-end test switch from the environment and handles canned cloud answers.
 * fixture_from_json fills twelve slots from an object's camelCase keys or from an array's
 * positions. get_e2e_fixture maps a snake_case lookup key to the same slot index in the fixture
 * held in the state.
 */
#include "app/e2e.hpp"

#include "app/state.hpp"

#include <cstdlib>

namespace mirevolt {

bool is_e2e_mode() {
  const char* v = getenv("MIREVOLT_E2E");
  if (!v) return false;
  std::string_view s(v);
  // Any other text, such as "True" or "on", leaves the mode off.
  return s == "1" || s == "true" || s == "TRUE" || s == "yes" || s == "YES";
}

Result<DesktopE2EFixture> fixture_from_json(const json& value) {
  DesktopE2EFixture f;
  if (value.is_object()) {
    for (size_t i = 0; i < f.members.size(); ++i) {
      auto it = value.find(std::string(DesktopE2EFixture::kMemberKeys[i]));
      // Absent and null members both stay empty, and unknown keys are ignored.
      if (it != value.end() && !it->is_null()) f.members[i] = *it;
    }
    return f;
  }
  if (value.is_array()) {
    if (value.size() != f.members.size())
      return failure("invalid length " + std::to_string(value.size()) +
                     ", expected struct DesktopE2EFixture with 12 elements");
    for (size_t i = 0; i < f.members.size(); ++i)
      if (!value[i].is_null()) f.members[i] = value[i];
    return f;
  }
  return failure(std::string("invalid type: ") + value.type_name() +
                 ", expected struct DesktopE2EFixture");
}

std::optional<json> get_e2e_fixture(AppState& state, std::string_view key) {
  if (!is_e2e_mode()) return std::nullopt;
  auto slot = state.e2e_fixture.lock();
  if (!*slot) return std::nullopt;
  for (size_t i = 0; i < DesktopE2EFixture::kLookupKeys.size(); ++i)
    if (DesktopE2EFixture::kLookupKeys[i] == key) return (*slot)->members[i];
  return std::nullopt;
}

} // namespace mirevolt
