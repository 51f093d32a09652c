#pragma once
// Addresses the page may reach besides its own origin.
#include <string_view>

namespace mirevolt::shell {

inline constexpr std::string_view kCloudApiOrigin = "https://api.mirevolt.app";
inline constexpr std::string_view kCloudDomain = "mirevolt.app";
// No update endpoint is configured yet: update checks answer that there is no update.
inline constexpr std::string_view kUpdateOrigin = "";
inline constexpr std::string_view kUpdateEndpointBase = "";
inline constexpr std::string_view kUpdatePublicKey = "";

} // namespace mirevolt::shell
