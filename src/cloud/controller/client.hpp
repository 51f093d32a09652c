#pragma once
// The controller's HTTP client: its cached access token and the refresh that proves possession
// of the controller key, the step-up token that guarded calls carry, the five verbs and the one
// reply check that turns every answer into a JSON value or the message a command returns.
// Every call blocks on the network: run it on a task thread or the blocking pool.
#include "app/config.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "cloud/cloud_url.hpp"
#include "cloud/http.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevolt {

inline constexpr int64_t kControllerTokenMarginMs = 30'000;
inline constexpr int64_t kControllerTokenLifetimeS = 300;
inline constexpr int64_t kStepUpMarginMs = 10'000;
inline constexpr std::string_view kStepUpHeader = "X-Mirevolt-Step-Up";
inline constexpr std::string_view kNoControllerKey = "Controller private key not found in keyring";
inline constexpr std::string_view kNoStepUpToken = "Controller step-up token not available";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> controller_load_private_key();
// Through the swap table, so a sign-in under way never puts the deleted key back.
void delete_controller_private_key();
std::optional<CachedToken> cached_controller_token(AppState& state);
std::optional<CachedToken> cached_step_up_token(AppState& state);
void controller_store_token(AppState& state, std::string token, int64_t expires_at_ms);
void clear_controller_token(AppState& state);
void clear_step_up_token(AppState& state);
// cloudControllerEnabled, a non-empty device id and a stored key (an empty text counts).
bool controller_credentials_configured(const Config& config);
// The part of that test the configuration alone answers; no store lookup.
bool controller_link_in_config(const Config& config);

// Authorization, DPoP (bound to the token, for `method` and `url` without its query) and
// Content-Type, refreshing the cached token first when it is within 30 s of its expiry.
Result<HeaderList> controller_access_token(AppState& state, std::string_view method,
                                           std::string_view url, const TaskControl* task = nullptr);
// The cached step-up token while it lies more than 10 s ahead; nothing is fetched.
Result<std::string> controller_step_up_token(AppState& state);

// An API path with each "{}" filled by one identifier, encoded as exactly one segment;
// "", "." and ".." are refused before anything is sent.
Result<std::string> controller_path(std::string_view pattern,
                                    std::initializer_list<std::string_view> ids = {});

// The verbs. `path` begins with "/"; messages name it, never the base URL or the query. The
// step-up flag is the caller's: only the guarded actions pass true.
Result<ordered_json> controller_get(AppState& state, std::string_view path,
                                    const std::optional<QueryPairs>& query = std::nullopt,
                                    const TaskControl* task = nullptr);
Result<ordered_json> controller_post_with_step_up(AppState& state, std::string_view path,
                                                  const ordered_json& body, bool step_up,
                                                  const TaskControl* task = nullptr);
Result<ordered_json> controller_post(AppState& state, std::string_view path,
                                     const ordered_json& body, const TaskControl* task = nullptr);
Result<ordered_json> controller_patch(AppState& state, std::string_view path,
                                      const ordered_json& body, bool step_up,
                                      const TaskControl* task = nullptr);
Result<ordered_json> controller_delete_with_step_up(AppState& state, std::string_view path,
                                                    bool step_up,
                                                    const TaskControl* task = nullptr);
Result<ordered_json> controller_delete(AppState& state, std::string_view path,
                                       const TaskControl* task = nullptr);
Result<ordered_json> controller_put(AppState& state, std::string_view path,
                                    const ordered_json& body, const TaskControl* task = nullptr);

// 2xx: the body's JSON value; otherwise "{method} {path} failed ({status}): {message}".
Result<ordered_json> controller_read_json_response(const HttpResponse& response,
                                                   std::string_view method, std::string_view path);

} // namespace mirevolt
