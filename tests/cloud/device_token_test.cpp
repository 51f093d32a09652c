/*
 * Drives cloud_device_access_token against a local test server through CloudFixture, using a
 * frozen clock and a scriptable reply queue. The tests cover when a cached token is reused, how
 * the token reply's expiresIn is parsed strictly and converted to a millisecond expiry, how HTTP
 * and transport failures are reported without disturbing the cache, and how TLS name or CA
 * mismatches stop any request. They also cover a missing or invalid stored instance key. Expiry
 * arithmetic is checked separately for saturation at the int64 bounds.
 */
#include "cloud/credentials.hpp"
#include "cloud/device_token.hpp"
#include "cloud/strict_record.hpp"
#include "cloud_fixture.hpp"

#include <limits>

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {
// Frozen clock value in milliseconds, so expiresIn seconds map to kNow plus expiresIn * 1000.
constexpr int64_t kNow = 1'800'000'000'000;
const std::string kTokenPath = "/api/device/token";

class DeviceToken : public CloudFixture {};
} // namespace

// A cached token is reused only when it expires more than 30000 ms after now: 30001 keeps it,
// while 30000 and 1 each trigger exactly one refresh request.
TEST_F(DeviceToken, CachedTokenUsedOnlyMoreThanThirtySecondsAhead) {
  link();
  freeze_clock(kNow);
  struct Case {
    int64_t expires_in_ms;
    bool refreshes;
  };
  for (auto c : {Case{30'001, false}, Case{30'000, true}, Case{1, true}}) {
    state_->device_token.set(CachedToken{"cached", kNow + c.expires_in_ms});
    size_t before = cloud_->requests_to(kTokenPath).size();
    auto token = cloud_device_access_token(*state_);
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(*token == "cached", !c.refreshes) << c.expires_in_ms;
    EXPECT_EQ(cloud_->requests_to(kTokenPath).size(), before + (c.refreshes ? 1 : 0));
  }
  // The refresh request carries only a DPoP proof: no Authorization, no Content-Type, an empty
  // body, and SNI set to the host name.
  auto sent = cloud_->requests_to(kTokenPath).back();
  EXPECT_EQ(sent.header_count("Authorization"), 0u);
  EXPECT_EQ(sent.header_count("DPoP"), 1u);
  EXPECT_EQ(sent.header_count("Content-Type"), 0u);
  EXPECT_TRUE(sent.body.empty());
  EXPECT_EQ(sent.sni, "localhost");
}

// Without expiresIn, or with null, the default is 300000 ms. The reply may also be a two-element
// array of token and seconds. Non-integer, string, out-of-range, duplicate-key, trailing-text or
// token-less replies are refused and leave the cache empty.
TEST_F(DeviceToken, ExpiresInTable) {
  link();
  freeze_clock(kNow);
  struct Case {
    std::string body;
    std::optional<int64_t> expiry; // none: refused
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  // 2^62 seconds fits in int64 but overflows when multiplied by 1000, so the expiry saturates to
  // max. 9223372036854775808 is one past int64 max, so it is refused.
  const Case cases[] = {
      {R"({"accessToken":"t1"})", kNow + 300'000},
      {R"({"accessToken":"t2","expiresIn":600})", kNow + 600'000},
      {R"({"accessToken":"t3","expiresIn":null,"other":[1,2]})", kNow + 300'000},
      {R"(["t4",600])", kNow + 600'000},
      {R"({"accessToken":"t5","expiresIn":4611686018427387904})", max},
      {R"({"accessToken":"t6","expiresIn":1.5})", std::nullopt},
      {R"({"accessToken":"t7","expiresIn":6e2})", std::nullopt},
      {R"({"accessToken":"t8","expiresIn":600.0})", std::nullopt},
      {R"({"accessToken":"t9","expiresIn":"600"})", std::nullopt},
      {R"({"accessToken":"t10","expiresIn":9223372036854775808})", std::nullopt},
      {R"({"accessToken":"t11","accessToken":"t12"})", std::nullopt},
      {R"({"accessToken":"t13"} trailing)", std::nullopt},
      {R"({"expiresIn":600})", std::nullopt},
      {R"(["t14"])", std::nullopt},
  };
  for (const auto& c : cases) {
    state_->device_token.set(std::nullopt);
    cloud_->script("POST", kTokenPath, Reply::json(200, c.body));
    auto token = cloud_device_access_token(*state_);
    auto cached = state_->device_token.copy();
    if (c.expiry) {
      ASSERT_TRUE(token.ok()) << c.body << ": " << token.error();
      ASSERT_TRUE(cached);
      EXPECT_EQ(cached->expires_at_ms, *c.expiry) << c.body;
    } else {
      ASSERT_FALSE(token.ok()) << c.body;
      EXPECT_EQ(token.error().rfind("Invalid device token response: ", 0), 0u) << token.error();
      // The reader's message never quotes what it read.
      for (const char* t : {"t10", "t11", "t12", "t13", "t14", "trailing"}) {
        // Only the quoted markers that occur in this case's body are checked against the error
        // text.
        if (c.body.find(t) == std::string::npos) continue;
        EXPECT_EQ(token.error().find(t), std::string::npos) << token.error();
      }
      EXPECT_FALSE(cached);
    }
  }
}

// Non-2xx replies report the status and its reason text plus the body, while the existing cached
// token is kept even though it is nearly expired.
TEST_F(DeviceToken, FailedRefreshKeepsTheCachedToken) {
  link();
  freeze_clock(kNow);
  state_->device_token.set(CachedToken{"old", kNow + 10});
  cloud_->script("POST", kTokenPath, Reply::json(401, "nope \xff body"));
  auto token = cloud_device_access_token(*state_);
  ASSERT_FALSE(token.ok());
  // The body's invalid byte is replaced before the text goes anywhere.
  EXPECT_EQ(token.error(),
            "Access token refresh failed (401 Unauthorized): nope \xEF\xBF\xBD body");
  EXPECT_EQ(state_->device_token.copy()->token, "old");

  cloud_->script("POST", kTokenPath, Reply::json(503, ""));
  EXPECT_EQ(cloud_device_access_token(*state_).error(),
            "Access token refresh failed (503 Service Unavailable): ");
  EXPECT_EQ(state_->device_token.copy()->token, "old");

  // With no reply scripted, the server issues a new token, which replaces the cached one.
  auto fresh = cloud_device_access_token(*state_);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_NE(*fresh, "old");
  EXPECT_EQ(state_->device_token.copy()->token, *fresh);
}

// Timeouts, dropped connections and refused connections produce the prefix without a status code,
// and nothing is cached.
TEST_F(DeviceToken, TransportFailures) {
  link();
  CloudSettings s = settings_for(*cloud_);
  s.request_timeout = std::chrono::milliseconds(300); // a stalled answer outlasts it
  set_cloud_settings(s);
  struct Case {
    const char* name;
    std::optional<Reply::Action> action; // none: nobody listens
  };
  // The settings are modified in place, so only the last case switches to a port with no listener.
  for (const Case& c : {Case{"stalled", Reply::Action::NoAnswer},
                        Case{"dropped", Reply::Action::Drop}, Case{"down", std::nullopt}}) {
    if (c.action) {
      Reply reply;
      reply.action = *c.action;
      cloud_->script("POST", kTokenPath, reply);
    } else {
      s.api_base_url = "https://localhost:1";
      set_cloud_settings(s);
    }
    auto token = cloud_device_access_token(*state_);
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_EQ(token.error().rfind("Access token refresh failed: ", 0), 0u) << token.error();
    EXPECT_FALSE(state_->device_token.copy());
  }
}

// A server whose certificate names another host or chains to an untrusted CA must fail the
// handshake before any request reaches it.
TEST_F(DeviceToken, CertificateForAnotherNameOrUnknownCaSendsNothing) {
  for (ServerCert cert : {ServerCert::OtherName, ServerCert::UnknownCa}) {
    CloudStandIn wrong(cert);
    CloudSettings s = settings_for(wrong);
    s.ca_file = cloud_->ca_file().string(); // the trusted test CA only
    set_cloud_settings(s);
    auto pair = link();
    wrong.register_key(pair.key_thumbprint, "inst-1");
    auto token = cloud_device_access_token(*state_);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().rfind("Access token refresh failed: ", 0), 0u) << token.error();
    EXPECT_TRUE(wrong.requests().empty());
  }
}

// The keyring entry is checked before the cache, so even a fresh cached token is not returned
// without a key.
TEST_F(DeviceToken, NoKeyMeansNoTokenEvenWhenCached) {
  link();
  freeze_clock(kNow);
  state_->device_token.set(CachedToken{"fresh", kNow + 3'600'000});
  store_->remove(kInstanceKeyEntry);
  EXPECT_EQ(cloud_device_access_token(*state_).error(),
            "Instance private key not found in keyring");
  // An empty stored entry is reported the same way as a missing one.
  EXPECT_TRUE(store_->put(kInstanceKeyEntry, "").ok());
  state_->device_token.set(std::nullopt);
  EXPECT_EQ(cloud_device_access_token(*state_).error(),
            "Instance private key not found in keyring");
  // "AAAA" decodes to three bytes, so it fails the private-key check rather than the base64 check,
  // and no token request is ever sent.
  EXPECT_TRUE(store_->put(kInstanceKeyEntry, "AAAA").ok());
  EXPECT_EQ(cloud_device_access_token(*state_).error().rfind("Invalid P-256 private key: ", 0), 0u);
  EXPECT_TRUE(cloud_->requests_to(kTokenPath).empty());
}

// The expiry is now plus seconds * 1000, clamped at the int64 bounds: 1000 + 600 * 1000 = 601000.
TEST(Expiry, SaturatesInsteadOfWrapping) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(expiry_after(1000, 600), 601'000);
  // max / 1000 + 1 seconds overflows only after conversion to milliseconds, and still clamps to
  // max.
  EXPECT_EQ(expiry_after(kNow, max / 1000 + 1), max);
  EXPECT_EQ(expiry_after(kNow, max), max);
  EXPECT_EQ(expiry_after(max - 5, 1), max);
  // A negative overflow clamps to min rather than wrapping.
  EXPECT_EQ(expiry_after(0, min), min);
}
