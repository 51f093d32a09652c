/*
 * Lists the cloud instances a controller can reach and requests a relay ticket to one.
 * send_with_controller sends each request with the controller's access-token headers. The device
 * list drops the entry whose id equals this machine's configured cloudInstanceId and every entry
 * whose os is not one of the three known names. An e2e fixture, when the state holds one, is
 * returned in place of the network call.
 */
#include "cloud/controller/devices.hpp"

#include "app/config.hpp"
#include "app/e2e.hpp"
#include "base/http_status.hpp"
#include "base/paths.hpp"
#include "cloud/cloud_url.hpp"
#include "cloud/controller/client.hpp"
#include "cloud/http.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/settings.hpp"

#include <algorithm>
#include <array>

namespace mirevolt {
namespace {

constexpr std::array<std::string_view, 3> kKnownOs = {"windows", "macos", "linux"};

bool known_os(const ordered_json& entry) {
  auto os = entry.find("os");
  // An entry without an os string is dropped, as is a differently cased name such as "Windows".
  if (os == entry.end() || !os->is_string()) return false;
  const auto& text = os->get_ref<const std::string&>();
  return std::find(kKnownOs.begin(), kKnownOs.end(), text) != kKnownOs.end();
}

std::string id_of(const ordered_json& entry) {
  auto id = entry.find("id");
  // A missing or non-string id reads as empty; such an entry is dropped only when no
  // cloudInstanceId is configured, since own is then empty too.
  return id != entry.end() && id->is_string() ? id->get<std::string>() : std::string();
}

// The request with the controller's headers for `url` as it is sent; a transport failure
// carries `sending` before its text, the token's own failures come unchanged.
Result<HttpResponse> send_with_controller(AppState& state, std::string method, std::string url,
                                          std::optional<std::string> body,
                                          std::string_view sending) {
  // The headers are made for the exact URL that is sent, so the DPoP proof matches it.
  auto headers = controller_access_token(state, method, url);
  if (!headers) return failure(headers.error());
  HttpRequest request{.method = std::move(method), .url = std::move(url)};
  request.headers = std::move(*headers);
  request.body = std::move(body);
  auto response = http_send(request, cloud_settings());
  if (!response) return failure(std::string(sending) + response.error());
  return response;
}

} // namespace

Result<ordered_json> get_cloud_devices(AppState& state) {
  if (auto fixture = get_e2e_fixture(state, "cloud_devices")) return ordered_json(*fixture);
  std::string own = load_config().cloudInstanceId.value_or("");
  std::string url = cloud_settings().api_base_url + "/api/instances";

  auto response =
      send_with_controller(state, "GET", url, std::nullopt, "Failed to fetch devices: ");
  if (!response) return failure(response.error());
  // A non-2xx status fails with the status text alone; unlike the ticket request, the body is not
  // shown.
  if (response->status < 200 || response->status > 299)
    return failure("API error: " + http_status_text(response->status));

  auto list = parse_ordered_json(utf8_lossy(response->body), kNetworkJson);
  if (!list) return failure("error decoding response body: " + printable_text(list.error()));
  // A JSON value that is not an array fails with its type name, e.g. "invalid type: object,
  // expected a sequence".
  if (!list->is_array())
    return failure("error decoding response body: invalid type: " + std::string(list->type_name()) +
                   ", expected a sequence");
  ordered_json kept = ordered_json::array();
  // Kept entries are moved into the result in their original order.
  for (auto& entry : *list)
    if (id_of(entry) != own && known_os(entry)) kept.push_back(std::move(entry));
  return kept;
}

Result<ordered_json> get_cloud_devices_ticket(AppState& state, std::string_view instance_id) {
  auto url = build_cloud_url(cloud_settings().api_base_url, "/api/instances/{}/relay-ticket",
                             {instance_id});
  if (!url) return failure(url.error());
  // The POST carries an empty JSON object as its body.
  auto response =
      send_with_controller(state, "POST", *url, "{}", "Failed to request relay ticket: ");
  if (!response) return failure(response.error());
  // The body is decoded before the status check but parsed only on 2xx; an error shows the raw
  // body made printable.
  std::string text = utf8_lossy(response->body);
  if (response->status < 200 || response->status > 299)
    return failure("Relay ticket request failed (" + http_status_text(response->status) +
                   "): " + printable_text(response->body));
  auto value = parse_ordered_json(text, kNetworkJson);
  if (!value)
    return failure("Invalid relay ticket response: error decoding response body: " +
                   printable_text(value.error()));
  return std::move(*value);
}

} // namespace mirevolt
