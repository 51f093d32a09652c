#pragma once
// The classic script that installs the shell's script object in a page served by the test host,
// talking to the host over one WebSocket: bridge-installer.js, embedded by the build.
#include <string>
#include <string_view>

namespace mirevolt::test_host {

inline constexpr std::string_view kBridgeScriptPath = "/__host/bridge.js";
inline constexpr std::string_view kSocketPath = "/__host/ws";

std::string_view bridge_script();

// The page with the bridge script tag added at the start of its head.
std::string inject_bridge(std::string_view html);

} // namespace mirevolt::test_host
