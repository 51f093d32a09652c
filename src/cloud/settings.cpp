#include "cloud/settings.hpp"

#include "app/e2e.hpp"
#include "base/paths.hpp"
#include "shell/endpoints.hpp"

#include <mutex>

namespace mirevolt {
namespace {

std::mutex g_mutex;
std::optional<CloudSettings> g_settings;

} // namespace

CloudSettings production_cloud_settings() {
  return CloudSettings{
      .api_base_url = std::string(shell::kCloudApiOrigin),
      .web_origin = std::string(shell::kCloudWebOrigin),
      .relay_host = std::string(shell::kRelayHost),
      .keyring_service = std::string(shell::kAppIdentifier),
  };
}

namespace {

// End-to-end tests point the program at a loopback stand-in; outside that mode nothing in the
// environment moves the cloud.
void apply_e2e_overrides(CloudSettings& s) {
  if (!is_e2e_mode()) return;
  if (auto v = env_utf8("MIREVOLT_CLOUD_API_URL")) s.api_base_url = *v;
  if (auto v = env_utf8("MIREVOLT_CLOUD_WEB_ORIGIN")) s.web_origin = *v;
  if (auto v = env_utf8("MIREVOLT_RELAY_HOST")) s.relay_host = *v;
  if (auto v = env_utf8("MIREVOLT_CLOUD_CA_FILE")) s.ca_file = *v;
}

} // namespace

CloudSettings cloud_settings() {
  std::lock_guard g(g_mutex);
  if (g_settings) return *g_settings;
  CloudSettings s = production_cloud_settings();
  apply_e2e_overrides(s);
  return s;
}

void set_cloud_settings(CloudSettings settings) {
  std::lock_guard g(g_mutex);
  g_settings = std::move(settings);
}

} // namespace mirevolt
