/*
 * Sends the controller's API calls. send_verb builds the URL from the settings' base and the path,
 * asks controller_access_token for the Authorization, DPoP and Content-Type headers, and adds the
 * step-up header when asked. It then sends the request, and controller_read_json_response turns
 * the reply into JSON or a message. The access token is cached in AppState and reused until it
 * comes within its margin of expiry. It is then replaced by a POST to the token path that carries
 * only a DPoP proof of the controller key. Header values are checked before sending, so a token or
 * proof with a control byte fails the call instead of going out.
 */
#include "cloud/controller/client.hpp"

#include "base/http_status.hpp"
#include "base/paths.hpp"
#include "cloud/clock.hpp"
#include "cloud/dpop.hpp"
#include "cloud/key_swap.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/secret_store.hpp"
#include "cloud/settings.hpp"
#include "cloud/signing_key.hpp"
#include "cloud/strict_record.hpp"

#include <algorithm>

namespace mirevolt {
namespace {

constexpr std::string_view kTokenPath = "/api/controllers/token";

// A tab, or any byte from 0x20 up but DEL: CR and LF can never reach a request. The error
// names the header only, since the value is a credential.
bool header_value_ok(std::string_view v) {
  // all_of over nothing is true, so an empty value passes; bytes 0x80 and above pass too.
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}
constexpr std::string_view kBadHeaderByte = "the value holds a byte not allowed in a header";

std::string invalid_header(std::string_view which) {
  return "Invalid " + std::string(which) + " header: " + std::string(kBadHeaderByte);
}

// The token is usable while its expiry lies more than `margin_ms` ahead.
bool usable(const CachedToken& t, int64_t margin_ms) {
  // The margin reaches expiry_after as whole seconds, so 30'000 gives 30 and 10'500 would give 10;
  // the expiry must lie strictly beyond that point.
  return t.expires_at_ms > expiry_after(cloud_now_ms(), margin_ms / 1000);
}

Result<std::string> refresh_controller_token(AppState& state, const CloudSettings& settings,
                                             const TaskControl* task) {
  // The refresh needs the key for its own proof; without it the refresh fails with
  // kNoControllerKey.
  auto key = load_signing_key(kControllerKeyEntry, kNoControllerKey);
  if (!key) return failure(key.error());
  std::string url = settings.api_base_url + std::string(kTokenPath);
  // No access token is bound into this proof, since the refresh is what obtains one.
  auto proof = crypto_dpop_proof(key->key, key->jwk, "POST", url, std::nullopt);
  if (!proof) return failure(proof.error());

  HttpRequest request{.method = "POST", .url = url};
  auto response = http_send(cloud_request_with_dpop(std::move(request), *proof), settings, task);
  if (!response) return failure("Controller token refresh failed: " + response.error());
  // Any non-2xx answer fails with its status text and the body made printable.
  if (response->status < 200 || response->status > 299)
    return failure("Controller token refresh failed (" + http_status_text(response->status) +
                   "): " + printable_text(response->body));
  auto parsed = read_access_token_response(utf8_lossy(response->body));
  if (!parsed) return failure("Invalid controller token response: " + parsed.error());
  // A response without expiresIn is taken to last kControllerTokenLifetimeS, 300 s.
  int64_t expires_at =
      expiry_after(cloud_now_ms(), parsed->expiresIn.value_or(kControllerTokenLifetimeS));
  // The new token is cached before it is returned, so later calls within its lifetime skip the
  // refresh.
  controller_store_token(state, parsed->accessToken, expires_at);
  return parsed->accessToken;
}

Result<ordered_json> send_verb(AppState& state, std::string_view method, std::string_view path,
                               const std::optional<QueryPairs>& query, const ordered_json* body,
                               bool step_up, const TaskControl* task) {
  // Settings are read on each call, so a changed API base applies to the next request.
  CloudSettings settings = cloud_settings();
  std::string url = settings.api_base_url + std::string(path);
  auto headers = controller_access_token(state, method, url, task);
  if (!headers) return failure(headers.error());
  // The step-up token comes only from the cache; a missing or stale one fails the call before
  // anything is sent.
  if (step_up) {
    auto token = controller_step_up_token(state);
    if (!token) return failure(token.error());
    if (!header_value_ok(*token)) return failure(invalid_header("step-up"));
    headers->emplace_back(std::string(kStepUpHeader), std::move(*token));
  }
  HttpRequest request{.method = std::string(method), .url = url, .headers = std::move(*headers)};
  // The query joins the URL only after the headers exist, which is why the proof was made over the
  // URL without it; an empty pair list adds no "?".
  if (query && !query->empty()) request.url += "?" + form_urlencode(*query);
  if (body) request.body = dump_json(*body);
  auto response = http_send(request, settings, task);
  if (!response)
    return failure(std::string(method) + " " + std::string(path) + " failed: " + response.error());
  return controller_read_json_response(*response, method, path);
}

} // namespace

std::optional<std::string> controller_load_private_key() {
  return secret_store_get(kControllerKeyEntry);
}

void delete_controller_private_key() {
  delete_key_entry(kControllerKeyEntry);
}

std::optional<CachedToken> cached_controller_token(AppState& state) {
  return state.controller_token.copy();
}

std::optional<CachedToken> cached_step_up_token(AppState& state) {
  return state.step_up_token.copy();
}

void controller_store_token(AppState& state, std::string token, int64_t expires_at_ms) {
  state.controller_token.set(CachedToken{std::move(token), expires_at_ms});
}

void clear_controller_token(AppState& state) {
  state.controller_token.set(std::nullopt);
}

void clear_step_up_token(AppState& state) {
  state.step_up_token.set(std::nullopt);
}

// An enabled link whose device id is absent or empty counts as not linked.
bool controller_link_in_config(const Config& config) {
  return config.cloudControllerEnabled && config.cloudControllerDeviceId &&
         !config.cloudControllerDeviceId->empty();
}

bool controller_credentials_configured(const Config& config) {
  // && short-circuits, so the key store is consulted only when the configuration shows a link.
  return controller_link_in_config(config) && controller_load_private_key().has_value();
}

Result<HeaderList> controller_access_token(AppState& state, std::string_view method,
                                           std::string_view url, const TaskControl* task) {
  // The key comes first: without it nothing is sent, even with a fresh token cached.
  if (!controller_load_private_key()) return failure(std::string(kNoControllerKey));
  std::string token;
  if (auto cached = cached_controller_token(state);
      cached && usable(*cached, kControllerTokenMarginMs)) {
    token = cached->token;
  } else {
    // No cached token, or one within 30 s of expiry, triggers a refresh that also replaces the
    // cache.
    auto refreshed = refresh_controller_token(state, cloud_settings(), task);
    if (!refreshed) return failure(refreshed.error());
    token = std::move(*refreshed);
  }
  // The key is loaded again for the request's own proof; if the key is removed after the first
  // check, the call fails here.
  auto key = load_signing_key(kControllerKeyEntry, kNoControllerKey);
  if (!key) return failure(key.error());
  // This proof carries the access token, binding it to this method and URL.
  auto proof = crypto_dpop_proof(key->key, key->jwk, method, url, token);
  if (!proof) return failure(proof.error());

  std::string authorization = "Bearer " + token;
  // The whole header value is checked, and the error names only the header, never the token.
  if (!header_value_ok(authorization)) return failure(invalid_header("authorization"));
  if (!header_value_ok(*proof)) return failure(invalid_header("DPoP"));
  return HeaderList{{"Authorization", std::move(authorization)},
                    {"DPoP", std::move(*proof)},
                    {"Content-Type", "application/json"}};
}

Result<std::string> controller_step_up_token(AppState& state) {
  if (auto cached = cached_step_up_token(state); cached && usable(*cached, kStepUpMarginMs))
    return cached->token;
  return failure(std::string(kNoStepUpToken));
}

Result<std::string> controller_path(std::string_view pattern,
                                    std::initializer_list<std::string_view> ids) {
  // An empty base leaves just the filled pattern: "/api/x/{}" with "a b" gives "/api/x/a%20b".
  return build_cloud_url("", pattern, ids);
}

Result<ordered_json> controller_get(AppState& state, std::string_view path,
                                    const std::optional<QueryPairs>& query,
                                    const TaskControl* task) {
  return send_verb(state, "GET", path, query, nullptr, false, task);
}

Result<ordered_json> controller_post_with_step_up(AppState& state, std::string_view path,
                                                  const ordered_json& body, bool step_up,
                                                  const TaskControl* task) {
  return send_verb(state, "POST", path, std::nullopt, &body, step_up, task);
}

Result<ordered_json> controller_post(AppState& state, std::string_view path,
                                     const ordered_json& body, const TaskControl* task) {
  // The plain POST and DELETE forms pass false for step-up; GET and PUT never send the step-up
  // header.
  return controller_post_with_step_up(state, path, body, false, task);
}

Result<ordered_json> controller_patch(AppState& state, std::string_view path,
                                      const ordered_json& body, bool step_up,
                                      const TaskControl* task) {
  return send_verb(state, "PATCH", path, std::nullopt, &body, step_up, task);
}

Result<ordered_json> controller_delete_with_step_up(AppState& state, std::string_view path,
                                                    bool step_up, const TaskControl* task) {
  return send_verb(state, "DELETE", path, std::nullopt, nullptr, step_up, task);
}

Result<ordered_json> controller_delete(AppState& state, std::string_view path,
                                       const TaskControl* task) {
  return controller_delete_with_step_up(state, path, false, task);
}

Result<ordered_json> controller_put(AppState& state, std::string_view path,
                                    const ordered_json& body, const TaskControl* task) {
  return send_verb(state, "PUT", path, std::nullopt, &body, false, task);
}

Result<ordered_json> controller_read_json_response(const HttpResponse& response,
                                                   std::string_view method, std::string_view path) {
  std::string text = utf8_lossy(response.body);
  std::string call = std::string(method) + " " + std::string(path);
  // A 2xx body must parse as JSON; a parse failure becomes a message, not an empty value.
  if (response.status >= 200 && response.status <= 299) {
    auto value = parse_ordered_json(text, kNetworkJson);
    if (value) return std::move(*value);
    return failure("Invalid JSON response for " + call + ": " + printable_text(value.error()));
  }
  std::optional<std::string> code;
  // An error body is parsed only to pick up a string "error" field; with none, the raw text serves
  // as the message.
  if (auto parsed = parse_json(text, kNetworkJson); parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string()) code = it->get<std::string>();
  }
  std::string message;
  // A 401 always gives the same sign-in message, whatever the body says.
  if (response.status == 401) {
    message = "Sign in again to continue";
  } else if (response.status == 403) {
    // A 403 with no code shows the body text; known codes map to fixed messages, and unknown ones
    // show the code itself.
    if (!code)
      message = text;
    else if (*code == "fresh_auth_required")
      message = "Recent reauthentication is required for this action";
    else if (*code == "trusted_controller_required")
      message = "This action requires a trusted controller";
    else if (*code == "Forbidden" || *code == "forbidden")
      message = "You do not have enough permission in this organization";
    else
      message = *code;
  } else {
    message = code ? *code : text;
  }
  // Only the message part is made printable; the method, path and status text are joined
  // unchanged.
  return failure(call + " failed (" + http_status_text(response.status) +
                 "): " + printable_text(message));
}

} // namespace mirevolt
