/*
 * Builds the commands that report the E2E mode and that set or clear the fixture in shared state;
 * set and clear refuse with kDisabled when the mode is off.
 */
#include "app/dispatcher.hpp"
#include "app/e2e.hpp"
#include "commands/registry.hpp"

namespace mirevolt {

namespace {
constexpr const char* kDisabled = "Desktop E2E runtime is disabled";
}

CommandList e2e_commands() {
  using enum RunMode;
  return {
      {"get_e2e_runtime", Inline,
       [](Call&) {
         return Answer::ok(json{{"enabled", is_e2e_mode()}});
       }},
      {"set_e2e_fixture", Inline,
       [](Call& c) {
         // The argument is read before the mode is checked.
         auto fixture = fixture_from_json(c.required("fixture"));
         // A fixture that fails to parse is reported through type_error under the fixture
         // argument, with fixture_from_json's error.
         if (!fixture) c.type_error("fixture", fixture.error());
         if (!is_e2e_mode()) return Answer::fail(kDisabled);
         c.state().e2e_fixture.set(std::move(*fixture));
         return Answer::ok(true);
       }},
      {"clear_e2e_fixture", Inline,
       [](Call& c) {
         if (!is_e2e_mode()) return Answer::fail(kDisabled);
         // Clearing stores nullopt and answers true even when no fixture was set.
         c.state().e2e_fixture.set(std::nullopt);
         return Answer::ok(true);
       }},
  };
}

} // namespace mirevolt
