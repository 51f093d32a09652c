#pragma once
// Where the cloud service is and how long a request may take: production values are compiled
// in here; tests install their own.
#include <chrono>
#include <optional>
#include <string>

namespace mirevolt {

struct CloudSettings {
  std::string api_base_url;           // "https://host[:port]", no trailing slash
  std::string web_origin;             // the cloud web application's pages
  std::string relay_host;             // host[:port] of the relay's WebSockets
  std::string keyring_service;        // service name of the credential store entries
  std::optional<std::string> ca_file; // extra trust anchors; the system's otherwise
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds sign_in_wait{300'000};       // for the browser's callback
  std::chrono::milliseconds callback_idle_limit{30'000}; // per callback connection
  // How long a sign-in waits for the keyring to store its key (its unlock dialog included).
  std::chrono::milliseconds keyring_wait{120'000};
  // The relay link: TCP connect, TLS and upgrade together; silence before the link is dead
  // (a keep-alive ping goes out halfway).
  std::chrono::milliseconds relay_connect_timeout{30'000};
  std::chrono::milliseconds relay_idle_timeout{60'000};
  // How long a relay client's invoke waits for its reply once the frame is sent.
  std::chrono::milliseconds relay_invoke_timeout{30'000};
};

CloudSettings production_cloud_settings();

// The settings in force (production unless a test installed others).
CloudSettings cloud_settings();
void set_cloud_settings(CloudSettings settings);

} // namespace mirevolt
