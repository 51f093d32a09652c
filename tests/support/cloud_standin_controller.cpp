// The stand-in's controller routes: sign-in exchange, token refresh, profile, step-up
// exchange, and the credential and step-up checks of every later controller route.
#include "support/cloud_standin.hpp"
#include "support/standin_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace mirevolt::testing {
namespace {

// Guarded controller routes need exactly one header of this name holding a live step-up token; on
// an unguarded route any copy of it fails the test.
constexpr const char* kStepUpHeader = "X-Mirevolt-Step-Up";

// Cuts the query off the raw target, so "/api/me?x=1" gives "/api/me"; with no '?' find gives npos
// and the whole target is kept.
std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// {"<first>":"<value>"[,"expiresIn":raw]...} written as text, so a test can send values a JSON
// library would not write (3600.0, 2^63, a member twice).
std::string token_answer(const std::vector<std::pair<std::string, std::string>>& leading,
                         const std::vector<std::string>& expires) {
  // Keys and leading values go through JSON dumping and are escaped; the expires texts are pasted
  // raw. For example, {{"accessToken","t"}} with {"3600","7200"} gives
  // {"accessToken":"t","expiresIn":3600,"expiresIn":7200}, and an empty list leaves the member
  // out.
  std::string out = "{";
  for (const auto& [k, v] : leading) {
    if (out.size() > 1) out += ",";
    out += nlohmann::json(k).dump() + ":" + nlohmann::json(v).dump();
  }
  for (const auto& raw : expires)
    out += ",\"expiresIn\":" + raw;
  return out + "}";
}

// The lifetime the product should apply, when the first raw value is a plain integer.
int64_t lifetime_of(const std::vector<std::string>& raw, int64_t absent) {
  // Parsing without exceptions turns bad text into a non-number, so "abc" or "3600.0" both fall
  // back to `absent`, as does an empty list.
  if (raw.empty()) return absent;
  auto v = nlohmann::json::parse(raw.front(), nullptr, false);
  return v.is_number_integer() ? v.get<int64_t>() : absent;
}

} // namespace

void CloudStandIn::add_controller_code(const std::string& code, const std::string& device_id) {
  std::lock_guard g(m_);
  controller_codes_[code] = device_id;
}

void CloudStandIn::add_step_up_code(const std::string& code) {
  std::lock_guard g(m_);
  step_up_codes_.push_back(code);
}

void CloudStandIn::register_controller_key(const std::string& thumbprint,
                                           const std::string& device_id) {
  std::lock_guard g(m_);
  controller_keys_[thumbprint] = device_id;
}

std::string CloudStandIn::issue_controller_token(const std::string& thumbprint) {
  // The token is recorded as a secret so expect_no_secret can catch it in logs or stored files.
  std::string token = random_token("ctl-");
  std::lock_guard g(m_);
  controller_tokens_[token] = thumbprint;
  secrets_.push_back(token);
  return token;
}

std::string CloudStandIn::issue_step_up_token(int64_t lifetime_s) {
  std::string token = random_token("stp-");
  int64_t now = now_s();
  std::lock_guard g(m_);
  // A step-up token counts as fresh while now < expiry: issued at 1000 with lifetime 120, it
  // passes at 1119 and is refused at 1120; lifetime 0 gives a token already stale.
  step_up_tokens_[token] = now + lifetime_s;
  secrets_.push_back(token);
  return token;
}

void CloudStandIn::set_controller_token_expires(std::vector<std::string> raw) {
  std::lock_guard g(m_);
  controller_token_expires_ = std::move(raw);
}

void CloudStandIn::set_exchange_expires(std::vector<std::string> raw) {
  std::lock_guard g(m_);
  exchange_expires_ = std::move(raw);
}

void CloudStandIn::set_step_up_expires(std::vector<std::string> raw) {
  std::lock_guard g(m_);
  step_up_expires_ = std::move(raw);
}

void CloudStandIn::set_profile(std::string body) {
  std::lock_guard g(m_);
  profile_ = std::move(body);
}

void CloudStandIn::controller_route(std::string method, std::string pattern, Handler handler,
                                    bool guarded) {
  route(std::move(method), std::move(pattern),
        [this, handler = std::move(handler), guarded](const RecordedRequest& r,
                                                      const RouteParams& p) {
          // The credential and step-up checks run before the handler, which sees only requests
          // that passed them.
          if (auto refusal = controller_refusal(r, guarded)) return *refusal;
          return handler(r, p);
        });
}

void CloudStandIn::recording_route(std::string method, std::string pattern, bool guarded) {
  controller_route(
      std::move(method), std::move(pattern),
      [](const RecordedRequest&, const RouteParams&) { return Reply::json(200, R"({"ok":true})"); },
      guarded);
}

std::optional<Reply> CloudStandIn::controller_token_refusal(const RecordedRequest& req,
                                                            const std::string& htu) {
  auto auth = req.header("Authorization");
  // header() gives none when the header is absent or repeated, so a duplicated Authorization is
  // refused like a missing one; substr(7) skips "Bearer ".
  if (!auth || auth->rfind("Bearer ", 0) != 0) return Reply::refuse(401, "bearer");
  std::string token = auth->substr(7);
  std::string thumbprint;
  {
    std::lock_guard g(m_);
    auto t = controller_tokens_.find(token);
    if (t == controller_tokens_.end()) return Reply::refuse(401, "unknown token");
    thumbprint = t->second;
  }
  auto proof = req.header("DPoP");
  if (!proof) return Reply::refuse(401, "one DPoP header");
  // The proof is recorded as a secret before it is verified, so rejected proofs are looked for in
  // leaks too.
  add_secret(*proof);
  ProofCheck check = verifier_.verify(*proof, {req.method, htu, token, now_s()});
  if (!check.ok()) return Reply::refuse(401, check.failure);
  // The proof must be signed by the very key the bearer token was issued to, not just by any valid
  // key.
  if (check.thumbprint != thumbprint) return Reply::refuse(401, "proof key");
  return std::nullopt;
}

std::optional<Reply> CloudStandIn::controller_refusal(const RecordedRequest& req, bool guarded) {
  // The expected htu is the primary listener's base URL plus the path, so the query never takes
  // part in the proof.
  if (auto refusal = controller_token_refusal(req, base_url() + path_of(req.target)))
    return refusal;
  // Every controller route, GET /api/me included, requires exactly one Content-Type of
  // application/json.
  if (req.header("Content-Type") != "application/json") return Reply::refuse(400, "content type");

  size_t step_ups = req.header_count(kStepUpHeader);
  if (!guarded) {
    if (step_ups != 0) {
      ADD_FAILURE() << "step-up header sent to the unguarded route " << req.method << " "
                    << req.target;
      return Reply::refuse(400, "step-up header on an unguarded route");
    }
    return std::nullopt;
  }
  // A repeated step-up header yields none here and so ends in 403, like an absent one.
  auto step_up = req.header(kStepUpHeader);
  bool fresh = false;
  if (step_up) {
    int64_t now = now_s();
    std::lock_guard g(m_);
    auto it = step_up_tokens_.find(*step_up);
    fresh = it != step_up_tokens_.end() && now < it->second;
  }
  // A stale, unknown or missing step-up token gets this fixed JSON body rather than a refuse()
  // reply.
  if (!fresh) return Reply::json(403, R"({"error":"fresh_auth_required"})");
  return std::nullopt;
}

void CloudStandIn::install_controller_routes() {
  route("POST", "/api/controllers/exchange",
        [this](const RecordedRequest& r, const RouteParams&) { return controller_exchange(r); });
  route("POST", "/api/controllers/token",
        [this](const RecordedRequest& r, const RouteParams&) { return controller_token(r); });
  controller_route("GET", "/api/me", [this](const RecordedRequest&, const RouteParams&) {
    // The profile is read at request time, so set_profile after installation changes later
    // answers.
    std::lock_guard g(m_);
    return Reply::json(200, profile_);
  });
  controller_route(
      "POST", "/api/controllers/step-up/exchange",
      [this](const RecordedRequest& r, const RouteParams&) { return step_up_exchange(r); });
  // Default profile; a test's set_profile call afterwards replaces it.
  set_profile(nlohmann::ordered_json{
      {"id", "user-1"}, {"email", "ctl@example.com"}, {"name", "Controller User"}}
                  .dump());
}

Reply CloudStandIn::controller_exchange(const RecordedRequest& req) {
  // Sign-in happens before any credentials exist, so either header here is refused.
  if (req.header_count("Authorization") != 0 || req.header_count("DPoP") != 0)
    return Reply::refuse(400, "no Authorization and no DPoP header");
  if (req.header("Content-Type") != "application/json") return Reply::refuse(400, "content type");
  auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
  using Names = std::vector<std::string>;
  if (member_names(body) !=
      Names{"code", "displayName", "keyThumbprint", "platform", "proof", "publicKey"})
    return Reply::refuse(400, "body members");
  const auto& jwk = body["publicKey"];
  if (member_names(jwk) != Names{"crv", "kty", "x", "y"} || jwk["crv"] != "P-256" ||
      jwk["kty"] != "EC" || !jwk["x"].is_string() || !jwk["y"].is_string())
    return Reply::refuse(400, "publicKey");
  for (const char* m : {"code", "displayName", "keyThumbprint", "platform", "proof"})
    if (!body[m].is_string()) return Reply::refuse(400, std::string("type of ") + m);
  std::string proof = body["proof"];
  add_secret(proof);
  // The proof carries no access token yet and is bound to POST on the primary listener's exchange
  // URL.
  ProofCheck check = verifier_.verify(
      proof, {"POST", base_url() + "/api/controllers/exchange", std::nullopt, now_s()});
  if (!check.ok()) return Reply::refuse(401, check.failure);
  // The thumbprint worked out from x and y must match both the proof's key and the body's
  // keyThumbprint.
  std::string thumb = jwk_thumbprint(jwk["x"].get<std::string>(), jwk["y"].get<std::string>());
  if (check.thumbprint != thumb) return Reply::refuse(401, "proof key");
  if (body["keyThumbprint"] != thumb) return Reply::refuse(400, "keyThumbprint");
  std::string device_id;
  std::vector<std::string> expires;
  {
    std::lock_guard g(m_);
    auto it = controller_codes_.find(body["code"].get<std::string>());
    if (it == controller_codes_.end()) return Reply::refuse(401, "code");
    device_id = it->second;
    // The code is consumed, so a second exchange with it gets 401; the key is registered so a
    // later token refresh can name this device.
    controller_codes_.erase(it);
    controller_keys_[thumb] = device_id;
    expires = exchange_expires_;
  }
  // Issued after the lock is released because issue_controller_token locks m_ itself and
  // std::mutex is not recursive.
  std::string token = issue_controller_token(thumb);
  return Reply::json(
      200, token_answer({{"controllerDeviceId", device_id}, {"accessToken", token}}, expires));
}

Reply CloudStandIn::controller_token(const RecordedRequest& req) {
  // Refresh works from the DPoP proof alone, with no bearer token and an empty body.
  if (req.header_count("Authorization") != 0) return Reply::refuse(400, "no Authorization");
  if (!req.body.empty()) return Reply::refuse(400, "empty body");
  auto proof = req.header("DPoP");
  if (!proof) return Reply::refuse(401, "one DPoP header");
  add_secret(*proof);
  ProofCheck check = verifier_.verify(
      *proof, {"POST", base_url() + "/api/controllers/token", std::nullopt, now_s()});
  if (!check.ok()) return Reply::refuse(401, check.failure);
  std::vector<std::string> expires;
  {
    std::lock_guard g(m_);
    // Only keys registered by an exchange or register_controller_key may refresh.
    if (!controller_keys_.count(check.thumbprint)) return Reply::refuse(401, "unknown key");
    expires = controller_token_expires_;
  }
  std::string token = issue_controller_token(check.thumbprint);
  return Reply::json(200, token_answer({{"accessToken", token}}, expires));
}

Reply CloudStandIn::step_up_exchange(const RecordedRequest& req) {
  // Reached through controller_route, so credentials are already checked; the body must be exactly
  // {"code":"..."}.
  auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
  if (member_names(body) != std::vector<std::string>{"code"} || !body["code"].is_string())
    return Reply::refuse(400, "body members");
  std::vector<std::string> expires;
  {
    std::lock_guard g(m_);
    auto it =
        std::find(step_up_codes_.begin(), step_up_codes_.end(), body["code"].get<std::string>());
    if (it == step_up_codes_.end()) return Reply::refuse(401, "code");
    // Each step-up code is good for one exchange.
    step_up_codes_.erase(it);
    expires = step_up_expires_;
  }
  // The stored lifetime follows the first expires text when it is an integer: {"300"} gives 300,
  // an empty list gives 120 and omits expiresIn, and {"300.0"} stores 120 while the answer says
  // 300.0.
  std::string token = issue_step_up_token(lifetime_of(expires, 120));
  return Reply::json(200, token_answer({{"accessToken", token}}, expires));
}

} // namespace mirevolt::testing
