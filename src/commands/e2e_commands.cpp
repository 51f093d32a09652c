#include "app/dispatcher.hpp"
#include "app/e2e.hpp"
#include "commands/app_core_commands.hpp"

namespace mirevolt {

namespace {
constexpr const char* kDisabled = "Desktop E2E runtime is disabled";
}

void register_e2e_commands(Dispatcher& d) {
  d.add("get_e2e_runtime", [](Call&) { return Answer::ok(json{{"enabled", is_e2e_mode()}}); });
  d.add("set_e2e_fixture", [](Call& c) {
    // The argument is read before the mode is checked.
    std::string why;
    auto fixture = fixture_from_json(c.required("fixture"), &why);
    if (!fixture) c.type_error("fixture", why);
    if (!is_e2e_mode()) return Answer::fail(kDisabled);
    c.state().e2e_fixture.set(std::move(*fixture));
    return Answer::ok(true);
  });
  d.add("clear_e2e_fixture", [](Call& c) {
    if (!is_e2e_mode()) return Answer::fail(kDisabled);
    c.state().e2e_fixture.set(std::nullopt);
    return Answer::ok(true);
  });
}

} // namespace mirevolt
