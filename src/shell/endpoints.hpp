#pragma once
// Addresses the page may reach besides its own origin.
#include <string_view>

namespace mirevolt::shell {

// The application identifier; also the service name of its credential store entries.
inline constexpr std::string_view kAppIdentifier = "app.mirevolt.desktop";
inline constexpr std::string_view kCloudApiOrigin = "https://api.mirevolt.app";
inline constexpr std::string_view kCloudDomain = "mirevolt.app";
inline constexpr std::string_view kCloudWebOrigin = "https://mirevolt.app";
inline constexpr std::string_view kRelayHost = "relay.mirevolt.app";
// No update endpoint is configured yet: update checks answer that there is no update.
inline constexpr std::string_view kUpdateOrigin = "";
inline constexpr std::string_view kUpdateEndpointBase = "";
inline constexpr std::string_view kUpdatePublicKey = "";

} // namespace mirevolt::shell
