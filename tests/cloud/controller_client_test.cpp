/*
 * Checks the controller HTTP client against the fixture's recording cloud: when cached access and
 * step-up tokens are reused or refreshed, how expiresIn is parsed, how a missing key stops calls,
 * and the headers, body, query and path each verb sends. It also covers control bytes in header
 * values, untrusted certificates, error texts for HTTP faults and broken connections, and a
 * guarded route. Each test enrolls a controller key and freezes the clock at kNow. Tokens are
 * mostly placed straight into state_, so the count of recorded token requests shows whether the
 * client reused or refreshed them. Failure texts kept in errors_ are checked at the end against
 * the cloud's recorded secrets.
 */
#include "cloud/controller/client.hpp"
#include "cloud/strict_record.hpp"
#include "controller_fixture.hpp"

#include <limits>

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {
// Fixed clock in milliseconds. Every expiry below is an offset from it, e.g. kNow + 300'000 is
// five minutes later and kNow + 3'600'000 one hour later.
constexpr int64_t kNow = 1'800'000'000'000;
// Registered for all five verbs in SetUp, so any controller call to it is recorded and can be
// inspected afterwards.
const std::string kRec = "/api/rec";

// Adds the routes these tests call on top of the enrolled-controller fixture, plus helpers for
// counting requests and keeping error texts.
class ControllerClient : public ControllerFixture {
protected:
  void SetUp() override {
    // The base SetUp must run first, since it creates cloud_, which the routes below are added to.
    ControllerFixture::SetUp();
    for (const char* m : {"GET", "POST", "PATCH", "DELETE", "PUT"})
      cloud_->recording_route(m, kRec);
    // The trailing true marks the route as guarded. GuardedRouteNeedsTheCloudsStepUp shows such a
    // route answering 403 to a step-up token the cloud never issued.
    cloud_->recording_route("POST", "/api/guarded", true);
    cloud_->recording_route("PATCH", "/api/guarded", true);
    cloud_->recording_route("DELETE", "/api/guarded", true);
  }
  // Number of requests cloud_ recorded for the given target, used to prove whether a call reached
  // the wire.
  size_t sent_to(const std::string& prefix) const { return cloud_->requests_to(prefix).size(); }
  // Error texts gathered during a test and handed to expect_no_secret together with the cloud's
  // recorded secrets.
  std::vector<std::string> errors_;
  void keep(const std::string& e) { errors_.push_back(e); }
};

} // namespace

// The cached token counts only if its expiry is more than 30 000 ms after now. Exactly 30 000 ms
// ahead, at now, or already past, the client asks for a new one first.
TEST_F(ControllerClient, CachedTokenUsedOnlyMoreThanThirtySecondsAhead) {
  enroll();
  freeze_clock(kNow);
  struct Case {
    int64_t ahead_ms;
    bool refreshes;
  };
  // Trace: at 30'001 ms ahead the token count stays the same and Authorization carries the cached
  // token. At 30'000 one token request is added and the header carries the refreshed token
  // instead.
  for (auto c : {Case{30'001, false}, Case{30'000, true}, Case{0, true}, Case{-5, true}}) {
    std::string cached = cache_token(kNow + c.ahead_ms);
    size_t before = token_requests();
    auto got = controller_get(*state_, kRec);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(token_requests(), before + (c.refreshes ? 1 : 0)) << c.ahead_ms;
    auto sent = cloud_->requests_to(kRec).back();
    // Ties the header to the refresh decision: the cached value is sent exactly when no refresh
    // happened.
    EXPECT_EQ(sent.header("Authorization") == "Bearer " + cached, !c.refreshes);
  }
  // The last refresh, made in the -5 case, is examined for its own header shape.
  auto refresh = cloud_->requests_to("/api/controllers/token").back();
  // The refresh is authorised by the DPoP proof alone. It carries no bearer header, no
  // Content-Type and an empty body.
  EXPECT_EQ(refresh.header_count("Authorization"), 0u);
  EXPECT_EQ(refresh.header_count("DPoP"), 1u);
  EXPECT_EQ(refresh.header_count("Content-Type"), 0u);
  EXPECT_TRUE(refresh.body.empty());
  // The TLS server name sent on the refresh is expected to be "localhost".
  EXPECT_EQ(refresh.sni, "localhost");
}

// Each raw list holds the expiresIn values the cloud puts in its token answer. An empty list means
// the member is absent, and two entries mean it is repeated. Absent or null gives the 300 s
// default. Integers are seconds multiplied by 1000 and added to now. Fractions, exponents, quoted
// strings, values beyond int64 and repeated members are refused.
TEST_F(ControllerClient, ExpiresInTable) {
  enroll();
  freeze_clock(kNow);
  // 2^62 seconds times 1000 exceeds int64, so the expected expiry is the largest int64 value
  // rather than a wrapped negative one.
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<std::string> raw;
    std::optional<int64_t> expiry; // none: refused
  };
  const Case cases[] = {
      {{}, kNow + 300'000},
      {{"null"}, kNow + 300'000},
      {{"0"}, kNow},
      {{"-5"}, kNow - 5'000},
      {{"3600"}, kNow + 3'600'000},
      {{"4611686018427387904"}, max}, // 2^62 seconds: saturates, never wraps into the past
      {{"3600.0"}, std::nullopt},
      {{"1e3"}, std::nullopt},
      {{"\"3600\""}, std::nullopt},
      {{"9223372036854775808"}, std::nullopt}, // 2^63
      {{"3600", "3600"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The next token answer is scripted to carry these raw expiresIn values.
    cloud_->set_controller_token_expires(c.raw);
    // The cache is emptied so each case forces exactly one refresh.
    state_->controller_token.set(std::nullopt);
    auto got = controller_get(*state_, kRec);
    auto cached = state_->controller_token.copy();
    // Labels the case for failure messages. An absent member has no first entry to print.
    std::string label = c.raw.empty() ? "absent" : c.raw.front();
    if (c.expiry) {
      ASSERT_TRUE(cached) << label;
      EXPECT_EQ(cached->expires_at_ms, *c.expiry) << label;
      EXPECT_TRUE(got.ok()) << label << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << label;
      // A refused answer must fail with this prefix and leave nothing cached, so a bad lifetime is
      // never stored.
      EXPECT_EQ(got.error().rfind("Invalid controller token response: ", 0), 0u) << got.error();
      EXPECT_FALSE(cached) << label;
      // Refusal texts can quote the answer, so they are kept for the secret check at the end.
      keep(got.error());
    }
  }
  // A token stored already stale is refreshed by the next call again.
  cloud_->set_controller_token_expires({"0"});
  // With expiresIn 0 the stored expiry equals now, which is not more than 30 s ahead. Each of the
  // next two calls therefore refreshes, giving two token requests.
  state_->controller_token.set(std::nullopt);
  size_t before = token_requests();
  ASSERT_TRUE(controller_get(*state_, kRec).ok());
  ASSERT_TRUE(controller_get(*state_, kRec).ok());
  EXPECT_EQ(token_requests(), before + 2);
  // Fails if any kept error text contains a secret registered with the cloud, such as the stored
  // private key.
  expect_no_secret(cloud_->secrets(), errors_);
}

// The key is checked before anything else: even with an hour-valid token cached, a missing key
// fails the call with the keyring text and no request is recorded.
TEST_F(ControllerClient, MissingKeyFailsFirstAndSendsNothing) {
  enroll();
  freeze_clock(kNow);
  cache_token(kNow + 3'600'000);
  store_->remove(kControllerKeyEntry);
  // Requests recorded so far. Every later check compares with this to prove nothing more was sent.
  size_t before = cloud_->requests().size();
  auto got = controller_get(*state_, kRec);
  EXPECT_EQ(got.error(), "Controller private key not found in keyring");
  // With the entry removed, the configuration no longer counts as having controller credentials.
  EXPECT_FALSE(controller_credentials_configured(load_config()));

  // An empty stored key counts as configured, yet no call can be signed with it.
  EXPECT_TRUE(store_->put(kControllerKeyEntry, "").ok());
  // An empty string still counts as a stored key for this check, though signing with it fails
  // below.
  EXPECT_TRUE(controller_credentials_configured(load_config()));
  EXPECT_EQ(controller_get(*state_, kRec).error(), "Controller private key not found in keyring");
  // Clearing the token sends the PUT down the refresh path. The key error must still come first
  // there, with no token request made.
  state_->controller_token.set(std::nullopt);
  EXPECT_EQ(controller_put(*state_, kRec, {}).error(),
            "Controller private key not found in keyring");
  EXPECT_EQ(cloud_->requests().size(), before);

  EXPECT_TRUE(store_->put(kControllerKeyEntry, "not base64!").ok());
  // A stored key that is not valid base64 fails with the decoder's text, again before any request.
  EXPECT_EQ(controller_get(*state_, kRec).error().rfind("Base64 decode error: ", 0), 0u);
  EXPECT_EQ(cloud_->requests().size(), before);
}

// A cached step-up token is sent only if its expiry is more than 10 000 ms after now. No token, or
// one exactly 10 000 ms ahead, fails with the not-available text and sends nothing.
TEST_F(ControllerClient, StepUpTokenUsedOnlyMoreThanTenSecondsAhead) {
  enroll();
  freeze_clock(kNow);
  cache_token(kNow + 3'600'000);
  struct Case {
    std::optional<int64_t> ahead_ms; // none: no step-up token
    bool sent;
  };
  // Trace: 10'000 ahead → no request and the error text. 10'001 ahead → one request whose step-up
  // header equals the cached token.
  for (auto c : {Case{std::nullopt, false}, Case{10'000, false}, Case{10'001, true}}) {
    std::string token;
    if (c.ahead_ms)
      token = cache_step_up(kNow + *c.ahead_ms);
    else
      state_->step_up_token.set(std::nullopt);
    size_t before = sent_to("/api/guarded");
    // The final true requests the step-up header. The access token is cached for an hour, so only
    // the step-up token decides the outcome.
    auto got = controller_post_with_step_up(*state_, "/api/guarded", {{"a", 1}}, true);
    EXPECT_EQ(sent_to("/api/guarded"), before + (c.sent ? 1 : 0));
    if (c.sent) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(cloud_->requests_to("/api/guarded").back().header("X-Mirevolt-Step-Up"), token);
    } else {
      EXPECT_EQ(got.error(), "Controller step-up token not available");
    }
  }
  // Nothing is cleared: the stale token stays cached.
  state_->step_up_token.set(CachedToken{"old", kNow});
  EXPECT_FALSE(controller_step_up_token(*state_).ok());
  EXPECT_EQ(state_->step_up_token.copy()->token, "old");
}

// Order of checks: with no access token cached, the client first refreshes and caches one, and
// only then fails for the missing step-up token. The guarded route itself is never reached.
TEST_F(ControllerClient, StepUpFailureComesAfterTheAccessTokenRefresh) {
  enroll();
  freeze_clock(kNow);
  size_t before = token_requests();
  auto got = controller_delete_with_step_up(*state_, "/api/guarded", true);
  EXPECT_EQ(got.error(), "Controller step-up token not available");
  EXPECT_EQ(token_requests(), before + 1);
  EXPECT_TRUE(state_->controller_token.copy());
  EXPECT_EQ(sent_to("/api/guarded"), 0u);
}

// For every verb: method, target, bearer token and JSON Content-Type are as expected, with no
// step-up header. Bodies are compact JSON in insertion order with the two-byte UTF-8 character
// written raw, not escaped. GET and DELETE send an empty body but the same Content-Type.
TEST_F(ControllerClient, HeaderSetAndBodyPerVerb) {
  enroll();
  freeze_clock(kNow);
  std::string token = cache_token(kNow + 3'600'000);
  // Members are listed "z" before "a" so that a sorted serialisation would fail the body
  // comparison.
  ordered_json body = {{"z", 1}, {"a", "\xC3\xA9"}};
  ASSERT_TRUE(controller_get(*state_, kRec).ok());
  ASSERT_TRUE(controller_post(*state_, kRec, body).ok());
  // No verb decides by its method: an unguarded PATCH carries no step-up header.
  ASSERT_TRUE(controller_patch(*state_, kRec, body, false).ok());
  ASSERT_TRUE(controller_delete(*state_, kRec).ok());
  ASSERT_TRUE(controller_put(*state_, kRec, ordered_json{{"tags", json::array()}}).ok());
  // Exactly five requests are expected, in call order, so index i matches methods[i] and
  // bodies[i].
  auto sent = cloud_->requests_to(kRec);
  ASSERT_EQ(sent.size(), 5u);
  const char* methods[] = {"GET", "POST", "PATCH", "DELETE", "PUT"};
  const char* bodies[] = {"", R"({"z":1,"a":"é"})", R"({"z":1,"a":"é"})", "", R"({"tags":[]})"};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].method, methods[i]);
    EXPECT_EQ(sent[i].target, kRec);
    EXPECT_EQ(sent[i].body, bodies[i]) << methods[i];
    EXPECT_EQ(sent[i].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(sent[i].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[i].header_count("X-Mirevolt-Step-Up"), 0u);
    std::vector<std::string> names;
    // Collects only the three checked names in the order they were sent, so other headers may
    // appear anywhere without affecting the result.
    for (const auto& [k, v] : sent[i].headers)
      if (k == "Authorization" || k == "DPoP" || k == "Content-Type") names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "DPoP", "Content-Type"}));
  }
}

// Query pairs are form-encoded onto the target. A space becomes "+". "~", "+", "&", "=", "/", "?",
// "#" and UTF-8 bytes are percent-encoded, and "*", "-", ".", "_" are kept. An empty pair list and
// no list both leave the bare path with no "?".
TEST_F(ControllerClient, QueryIsFormEncodedAndLeftOutOfTheProof) {
  enroll();
  freeze_clock(kNow);
  cache_token(kNow + 3'600'000);
  struct Case {
    std::optional<QueryPairs> query;
    std::string target;
  };
  const Case cases[] = {
      {QueryPairs{{"limit", "200"}, {"eventType", "a b"}}, kRec + "?limit=200&eventType=a+b"},
      {QueryPairs{{"q", "~"}}, kRec + "?q=%7E"},
      {QueryPairs{{"q", "+"}}, kRec + "?q=%2B"},
      {QueryPairs{{"q", "\xC3\xA9"}}, kRec + "?q=%C3%A9"},
      {QueryPairs{{"k&=", "*-._/?#"}}, kRec + "?k%26%3D=*-._%2F%3F%23"},
      {QueryPairs{}, kRec},
      {std::nullopt, kRec},
  };
  // The same hour-valid token serves every case, so each call is one request and the last recorded
  // one belongs to it.
  for (const auto& c : cases) {
    // The stand-in checks htu against the URL without its query.
    auto got = controller_get(*state_, kRec, c.query);
    ASSERT_TRUE(got.ok()) << c.target << ": " << got.error();
    EXPECT_EQ(cloud_->requests().back().target, c.target);
  }
}

// Token values with CR, LF or DEL are refused before any request. The error names the header,
// never the token text. A refreshed token with a line break is refused while its answer is read.
TEST_F(ControllerClient, HeaderValuesWithControlBytesFailBeforeSending) {
  enroll();
  freeze_clock(kNow);
  size_t before = cloud_->requests().size();
  state_->controller_token.set(CachedToken{"abc\r\nInjected: yes", kNow + 3'600'000});
  auto got = controller_get(*state_, kRec);
  // The token text must not be echoed: "abc" is absent from the error.
  EXPECT_EQ(got.error().rfind("Invalid authorization header: ", 0), 0u) << got.error();
  EXPECT_EQ(got.error().find("abc"), std::string::npos);
  state_->controller_token.set(CachedToken{"abc\x7f", kNow + 3'600'000});
  EXPECT_EQ(controller_get(*state_, kRec).error().rfind("Invalid authorization header: ", 0), 0u);
  EXPECT_EQ(cloud_->requests().size(), before);

  // A valid access token is cached again so the PATCH passes the authorization check and reaches
  // the step-up header check.
  cache_token(kNow + 3'600'000);
  state_->step_up_token.set(CachedToken{"stp\nInjected: yes", kNow + 3'600'000});
  got = controller_patch(*state_, "/api/guarded", {}, true);
  EXPECT_EQ(got.error().rfind("Invalid step-up header: ", 0), 0u) << got.error();
  EXPECT_EQ(got.error().find("stp"), std::string::npos);
  EXPECT_EQ(sent_to("/api/guarded"), 0u);

  // A refreshed token with a line break is refused as the answer is read: never cached, never
  // sent.
  state_->controller_token.set(std::nullopt);
  cloud_->script("POST", "/api/controllers/token",
                 Reply::json(200, R"({"accessToken":"x\r\nInjected: yes"})"));
  got = controller_get(*state_, kRec);
  EXPECT_EQ(got.error(), "Invalid controller token response: invalid value for `accessToken`: a "
                         "token may not contain line breaks or other control characters");
  EXPECT_FALSE(state_->controller_token.copy());
  EXPECT_EQ(got.error().find("Injected"), std::string::npos);
  EXPECT_EQ(sent_to(kRec), 0u);
}

// controller_path percent-encodes an identifier into the single "{}" placeholder. "/" becomes %2F,
// and "%" becomes %25, so already-encoded text is encoded once more. UTF-8 bytes are encoded one
// by one. ".", ".." and the empty identifier are refused before any request.
TEST_F(ControllerClient, IdentifiersFillOnePathSegment) {
  enroll();
  freeze_clock(kNow);
  cache_token(kNow + 3'600'000);
  // PUT on the pattern route is registered so the encoded targets are recorded.
  cloud_->recording_route("PUT", "/api/tags/{}");
  struct Case {
    std::string id;
    std::optional<std::string> target; // none: refused
  };
  const Case cases[] = {
      {"a/b", "/api/tags/a%2Fb"},
      {"a%2Fb", "/api/tags/a%252Fb"},
      {"\xC3\xBC", "/api/tags/%C3%BC"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    size_t before = cloud_->requests().size();
    auto path = controller_path("/api/tags/{}", {c.id});
    if (!c.target) {
      // A refused identifier is echoed in full after the prefix, and nothing is sent.
      EXPECT_EQ(path.error(), "Invalid identifier: " + c.id);
      EXPECT_EQ(cloud_->requests().size(), before);
      continue;
    }
    ASSERT_TRUE(path.ok());
    auto got = controller_put(*state_, *path, {{"tags", json::array()}});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(cloud_->requests().back().target, *c.target);
  }
}

// Both certificate cases must fail during the TLS handshake, so the other server records no
// request at all. A refresh fails with the refresh prefix. A direct call with a cached token fails
// with "DELETE /api/rec failed: ", which carries no status.
TEST_F(ControllerClient, UntrustedCertificatesAreRefused) {
  enroll();
  freeze_clock(kNow);
  for (ServerCert cert : {ServerCert::UnknownCa, ServerCert::OtherName}) {
    CloudStandIn other(cert);
    // Trusts the test CA of `other`: one leaf is for another name, one from a CA not given.
    set_cloud_settings(settings_for(other));
    // Emptying the cache makes the GET refresh first, so the handshake failure shows in the
    // refresh text.
    state_->controller_token.set(std::nullopt);
    auto got = controller_get(*state_, kRec);
    EXPECT_EQ(got.error().rfind("Controller token refresh failed: ", 0), 0u) << got.error();
    EXPECT_TRUE(other.requests().empty());

    // A valid-looking cached token skips the refresh, so the DELETE's own connection meets the
    // certificate.
    state_->controller_token.set(CachedToken{"t", kNow + 3'600'000});
    got = controller_delete(*state_, kRec);
    EXPECT_EQ(got.error().rfind("DELETE /api/rec failed: ", 0), 0u) << got.error();
    EXPECT_TRUE(other.requests().empty());
  }
}

namespace {

// One row of the verb table: HTTP method, target path, whether the call sends the step-up header,
// and the client call to make.
struct Verb {
  const char* method;
  std::string path;
  bool guarded;
  std::function<Result<ordered_json>(AppState&, const std::string&)> call;
};

// Only PATCH goes to the guarded route with the step-up flag. The other four use /api/rec. The
// body is copied into each lambda, so the table outlives this function's local.
std::vector<Verb> five_verbs() {
  ordered_json body = {{"x", 1}};
  return {
      {"GET", "/api/rec", false,
       [](AppState& s, const std::string& p) { return controller_get(s, p); }},
      {"POST", "/api/rec", false,
       [body](AppState& s, const std::string& p) { return controller_post(s, p, body); }},
      {"PATCH", "/api/guarded", true,
       [body](AppState& s, const std::string& p) { return controller_patch(s, p, body, true); }},
      {"DELETE", "/api/rec", false,
       [](AppState& s, const std::string& p) { return controller_delete(s, p); }},
      {"PUT", "/api/rec", false,
       [body](AppState& s, const std::string& p) { return controller_put(s, p, body); }},
  };
}

// A scripted error answer, given as status and body, and the message expected after the prefix.
struct Fault {
  int status;
  std::string body;
  std::string message; // after "{method} {path} failed ({status}): "
};

} // namespace

// Every fault is played through all five verbs. A 401 always reads "Sign in again to continue". On
// a 403, known error codes map to fixed texts, and "Forbidden" and "forbidden" map the same way.
// Other string errors are shown as they are, a non-string error shows the whole body, and invalid
// bytes become the UTF-8 replacement character. On other statuses the error member is used if
// present, otherwise the whole body.
TEST_F(ControllerClient, FaultTableThroughEveryVerb) {
  enroll();
  freeze_clock(kNow);
  const Fault faults[] = {
      {401, R"({"error":"fresh_auth_required"})", "Sign in again to continue"},
      {401, "", "Sign in again to continue"},
      {403, R"({"error":"fresh_auth_required"})",
       "Recent reauthentication is required for this action"},
      {403, R"({"error":"trusted_controller_required"})",
       "This action requires a trusted controller"},
      {403, R"({"error":"Forbidden"})", "You do not have enough permission in this organization"},
      {403, R"({"error":"forbidden"})", "You do not have enough permission in this organization"},
      {403, R"({"error":"org_locked"})", "org_locked"},
      {403, R"({"error":5})", R"({"error":5})"},
      {403, "not json \xff", "not json \xEF\xBF\xBD"},
      {500, R"({"error":"boom"})", "boom"},
      {404, R"({"message":"none"})", R"({"message":"none"})"},
      {502, "bad gateway", "bad gateway"},
  };
  // Status lines expected inside the parentheses of each message.
  const std::pair<int, std::string> phrases[] = {{401, "401 Unauthorized"},
                                                 {403, "403 Forbidden"},
                                                 {404, "404 Not Found"},
                                                 {500, "500 Internal Server Error"},
                                                 {502, "502 Bad Gateway"}};
  // Lookup of the expected status line. Every status in the fault table is listed, so the empty
  // fallback is not reached.
  auto phrase = [&](int status) {
    for (auto& [s, p] : phrases)
      if (s == status) return p;
    return std::string();
  };
  for (const auto& verb : five_verbs()) {
    // Fresh access and step-up tokens for each verb, both an hour ahead, so no refresh or step-up
    // failure can mix into the fault texts.
    std::string token = cache_token(kNow + 3'600'000);
    cache_step_up(kNow + 3'600'000);
    std::string pattern = verb.path;
    for (const auto& f : faults) {
      size_t before = sent_to(verb.path);
      // Each fault replaces the scripted answer for this method and path before the call.
      cloud_->script(verb.method, pattern, Reply::json(f.status, f.body));
      auto got = verb.call(*state_, verb.path);
      EXPECT_EQ(got.error(), std::string(verb.method) + " " + verb.path + " failed (" +
                                 phrase(f.status) + "): " + f.message);
      // No retry, and the cached tokens stay.
      EXPECT_EQ(sent_to(verb.path), before + 1);
      // Even a 401 leaves the cached access token as it was.
      EXPECT_EQ(state_->controller_token.copy()->token, token);
      EXPECT_TRUE(state_->step_up_token.copy());
    }
    // A status with no known reason phrase is shown as "599 <unknown status code>".
    cloud_->script(verb.method, pattern, Reply::json(599, "odd"));
    EXPECT_EQ(verb.call(*state_, verb.path).error(),
              std::string(verb.method) + " " + verb.path +
                  " failed (599 <unknown status code>): odd");

    // Successful answers: any JSON value, members kept in the cloud's order.
    cloud_->script(verb.method, pattern, Reply::json(200, "null"));
    auto null_answer = verb.call(*state_, verb.path);
    ASSERT_TRUE(null_answer.ok()) << null_answer.error();
    EXPECT_TRUE(null_answer->is_null());
    // A 201 also counts as success, and the array keeps member "b" ahead of "a".
    cloud_->script(verb.method, pattern, Reply::json(201, R"([{"b":1,"a":2}])"));
    auto list = verb.call(*state_, verb.path);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(dump_json(*list), R"([{"b":1,"a":2}])");
    // An empty body and a lone "{" both fail with the invalid-JSON prefix followed by some parser
    // detail.
    for (std::string bad : {std::string(), std::string("{")}) {
      cloud_->script(verb.method, pattern, Reply::json(200, bad));
      auto got = verb.call(*state_, verb.path);
      std::string prefix =
          "Invalid JSON response for " + std::string(verb.method) + " " + verb.path + ": ";
      EXPECT_EQ(got.error().rfind(prefix, 0), 0u) << got.error();
      EXPECT_GT(got.error().size(), prefix.size());
    }
    keep(null_answer.ok() ? "" : null_answer.error());
  }
  expect_no_secret(cloud_->secrets(), errors_);
}

// Transport failures, where the server gives no answer or drops the connection, fail with
// "{method} {path} failed: " and a non-empty detail. The text never includes the cloud's base URL.
// With request_timeout cut to 400 ms by short_limits, each call must return within 5 s.
TEST_F(ControllerClient, TransportFailuresNameThePathOnly) {
  enroll();
  freeze_clock(kNow);
  short_limits();
  for (const auto& verb : five_verbs()) {
    cache_token(kNow + 3'600'000);
    cache_step_up(kNow + 3'600'000);
    for (auto action : {Reply::Action::NoAnswer, Reply::Action::Drop}) {
      Reply r;
      r.action = action;
      cloud_->script(verb.method, verb.path, r);
      auto started = std::chrono::steady_clock::now();
      auto got = verb.call(*state_, verb.path);
      std::string prefix = std::string(verb.method) + " " + verb.path + " failed: ";
      EXPECT_EQ(got.error().rfind(prefix, 0), 0u) << got.error();
      EXPECT_GT(got.error().size(), prefix.size());
      EXPECT_EQ(got.error().find(cloud_->base_url()), std::string::npos);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
  }
  // A stalled refresh ends the same way, in the refresh's own text.
  state_->controller_token.set(std::nullopt);
  Reply stall;
  stall.action = Reply::Action::NoAnswer;
  cloud_->script("POST", "/api/controllers/token", stall);
  EXPECT_EQ(controller_get(*state_, kRec).error().rfind("Controller token refresh failed: ", 0),
            0u);
  // A refused refresh reports its own status line, with the invalid byte replaced, and caches
  // nothing.
  cloud_->script("POST", "/api/controllers/token", Reply::json(401, "who \xff"));
  EXPECT_EQ(controller_get(*state_, kRec).error(),
            "Controller token refresh failed (401 Unauthorized): who \xEF\xBF\xBD");
  EXPECT_FALSE(state_->controller_token.copy());
}

// A step-up token the cloud never issued gets a 403 that maps to the reauthentication text. The
// unknown token stays cached. A token the cloud did issue then passes, and the cloud's JSON answer
// is returned.
TEST_F(ControllerClient, GuardedRouteNeedsTheCloudsStepUp) {
  enroll();
  freeze_clock(kNow);
  cache_token(kNow + 3'600'000);
  // A token the cloud never issued: the cloud asks for a fresh authentication.
  state_->step_up_token.set(CachedToken{"stp-unknown", kNow + 3'600'000});
  auto got = controller_patch(*state_, "/api/guarded", {{"p", 1}}, true);
  EXPECT_EQ(got.error(), "PATCH /api/guarded failed (403 Forbidden): Recent reauthentication is "
                         "required for this action");
  EXPECT_EQ(state_->step_up_token.copy()->token, "stp-unknown");
  std::string issued = cache_step_up(kNow + 3'600'000);
  got = controller_patch(*state_, "/api/guarded", {{"p", 1}}, true);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(dump_json(*got), R"({"ok":true})");
}
