#include "cloud/settings.hpp"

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

CloudSettings cloud_settings() {
  std::lock_guard g(g_mutex);
  return g_settings ? *g_settings : production_cloud_settings();
}

void set_cloud_settings(CloudSettings settings) {
  std::lock_guard g(g_mutex);
  g_settings = std::move(settings);
}

} // namespace mirevolt
