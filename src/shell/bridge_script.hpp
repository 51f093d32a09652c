#pragma once
// The script installed at document start in our pages: the global object `__MIREVOLT__`.
#include <string_view>

namespace mirevolt::shell {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "mirevolt";

std::string_view bridge_script();

} // namespace mirevolt::shell
