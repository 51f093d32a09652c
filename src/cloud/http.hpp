#pragma once
// Every request to the cloud service: libcurl, a new handle per request, https only, no
// redirects, peer and host name verified, bounded time and body.
#include "base/result.hpp"
#include "base/task.hpp"
#include "cloud/settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevolt {

inline constexpr size_t kMaxCloudBody = 8u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body; // with a body, Content-Type goes into `headers`
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Visible ASCII, space and tab: nothing that could end the header or start another.
bool valid_header_value(std::string_view v);

// The header "DPoP" carrying `proof`.
HttpRequest cloud_request_with_dpop(HttpRequest request, std::string proof);

// Fails with a transport description (never a header value); `task`'s abort ends a transfer.
Result<HttpResponse> http_send(const HttpRequest& request, const CloudSettings& settings,
                               const TaskControl* task = nullptr);

} // namespace mirevolt
