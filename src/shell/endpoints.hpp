#pragma once
// Addresses the page may reach besides its own origin, and the update endpoint with its key.
// The update values come from the build options MIREVOLT_UPDATE_ENDPOINT and
// MIREVOLT_UPDATE_PUBKEY; both are empty unless a packager sets them, and updates are off then.
#include <string_view>

#ifndef MIREVOLT_UPDATE_ENDPOINT
#define MIREVOLT_UPDATE_ENDPOINT ""
#endif
#ifndef MIREVOLT_UPDATE_ORIGIN
#define MIREVOLT_UPDATE_ORIGIN ""
#endif
#ifndef MIREVOLT_UPDATE_PUBKEY
#define MIREVOLT_UPDATE_PUBKEY ""
#endif

namespace mirevolt::shell {

// The application identifier; also the service name of its credential store entries.
inline constexpr std::string_view kAppIdentifier = "app.mirevolt.desktop";
inline constexpr std::string_view kCloudApiOrigin = "https://api.mirevolt.app";
inline constexpr std::string_view kCloudDomain = "mirevolt.app";
inline constexpr std::string_view kCloudWebOrigin = "https://mirevolt.app";
inline constexpr std::string_view kRelayHost = "relay.mirevolt.app";
inline constexpr std::string_view kUpdateOrigin = MIREVOLT_UPDATE_ORIGIN;
inline constexpr std::string_view kUpdateEndpointBase = MIREVOLT_UPDATE_ENDPOINT;
inline constexpr std::string_view kUpdatePublicKey = MIREVOLT_UPDATE_PUBKEY;

} // namespace mirevolt::shell
