#pragma once
// The script installed at document start in our pages: the global object `__MIREVOLT__`. It is
// the front end's file below, embedded with the rest of the front end.
#include <string_view>

namespace mirevolt::shell {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "mirevolt";

inline constexpr std::string_view kBridgeInstallerPath = "/bridge/window-installer.js";

std::string_view bridge_script();

} // namespace mirevolt::shell
