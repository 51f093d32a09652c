/*
 * Drives controller sign-in and step-up through the command dispatcher. A command answers with a
 * nonce and a local port. The test calls that port's callback with a code, and the flow exchanges
 * the code with the cloud, puts the new key in the store, writes the controller configuration,
 * fetches the profile and reports through events. Flow tasks sit in slots on state_: finish
 * releases one pause of the sleeper and waits for the task to end, and TearDown aborts whatever is
 * still running. Tests cover exchange lifetimes, which profiles are accepted, restoring the
 * earlier key after failure or abort, sign-out, timeouts, and step-up lifetimes and failures.
 */
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "base/runtime.hpp"
#include "callback_client.hpp"
#include "cloud/controller/client.hpp"
#include "cloud/controller/sign_in.hpp"
#include "cloud/controller/status.hpp"
#include "cloud/controller/step_up.hpp"
#include "cloud/strict_record.hpp"
#include "commands/registry.hpp"
#include "controller_fixture.hpp"
#include "support/printable_check.hpp"

#include <regex>
#include <thread>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// Fixed clock in milliseconds. Expected expiries are this plus lifetime seconds times 1000.
constexpr int64_t kNow = 1'800'000'000'000;
// Target of the code exchange that completes a sign-in.
const std::string kExchange = "/api/controllers/exchange";
// Target of the code exchange that completes a step-up.
const std::string kStepUp = "/api/controllers/step-up/exchange";

// Profile answer with every organisation member filled in. The organisation name holds markup-like
// text, which the sign-in test expects to be stored exactly as given. ProfileVariants removes
// planModelAligned from this shape to show that an incomplete organisation is refused.
std::string full_profile(const std::string& org_name = "Acme <b>&amp;</b>") {
  ordered_json org = {{"organizationId", "org-1"},
                      {"organizationName", org_name},
                      {"role", "owner"},
                      {"isPersonal", false},
                      {"organizationType", "team"},
                      {"billingModel", "seat"},
                      {"ownershipModel", "org_owned"},
                      {"effectivePlan", "pro"},
                      {"effectivePlanSource", "subscription"},
                      {"enforcedPlan", "pro"},
                      {"planModelAligned", true}};
  return ordered_json{{"id", "user-1"},
                      {"email", "ctl@example.com"},
                      {"name", "Ctl User"},
                      {"activeOrganization", org}}
      .dump();
}

// Adds dispatcher-driven helpers for starting flows, answering their callback and waiting for
// their tasks to end.
class ControllerSignIn : public ControllerFixture {
protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    // Flows are started through the dispatcher, so it must be in place before any test calls
    // sign_in or step_up.
    use_dispatcher();
    // Every test starts with the full profile unless it sets another.
    cloud_->set_profile(full_profile());
  }
  // Each slot is emptied and any task still in it is aborted and awaited before the base TearDown
  // runs. The sleeper is closed first, so the abort is not held up by a pending pause.
  void TearDown() override {
    for (auto* slot : {&state_->controller_sign_in_task, &state_->controller_step_up_task}) {
      auto handle = slot->exchange(std::nullopt);
      sleeper_.close();
      if (handle) {
        handle->abort();
        handle->wait();
      }
    }
    ControllerFixture::TearDown();
  }

  // Starts a sign-in and keeps the dispatcher's answer as JSON text in answer_ for shape checks.
  // Returns the nonce and port the callback needs, or an empty value once the failure has been
  // recorded.
  StartedSignIn sign_in(const std::string& platform = "linux",
                        const std::string& name = "My Desk") {
    Answer a =
        dispatcher_->call("controller_sign_in", {{"platform", platform}, {"displayName", name}});
    EXPECT_TRUE(a.is_ok()) << a.error;
    if (!a.is_ok()) return {};
    answer_ = dump_json(a.value);
    return {a.value["nonce"].get<std::string>(), a.value["port"].get<uint16_t>()};
  }
  // Same as sign_in for the step-up command, which takes no arguments.
  StartedSignIn step_up() {
    Answer a = dispatcher_->call("controller_step_up");
    EXPECT_TRUE(a.is_ok()) << a.error;
    if (!a.is_ok()) return {};
    answer_ = dump_json(a.value);
    return {a.value["nonce"].get<std::string>(), a.value["port"].get<uint16_t>()};
  }
  // Waits until the flow task in `slot` has ended (the 2 s pause is released by the sleeper).
  void finish(Guarded<std::optional<TaskHandle>>& slot) {
    // The handle is copied before the pause is released, so the wait still works if the flow
    // clears its slot.
    auto handle = slot.copy();
    ASSERT_TRUE(handle);
    // Lets exactly one 2 s pause end, since each completed or failed flow pauses once before
    // ending.
    sleeper_.release(1);
    ASSERT_TRUE(eventually([&] { return handle->finished(); }));
  }
  // The status command's answer as JSON text, compared whole or searched in the tests.
  std::string status() { return dump_json(dispatcher_->call("get_controller_status").value); }
  // Complete sign-in with code `code` giving device `device`.
  void signed_in(const std::string& device = "ctl-9") {
    // The cloud accepts "code-" plus the device name and answers with that device id.
    cloud_->add_controller_code("code-" + device, device);
    StartedSignIn f = sign_in();
    ASSERT_EQ(callback_get(f.port, f.callback("code-" + device)).status, 200);
    ASSERT_TRUE(first_event("controller-auth-complete"));
    finish(state_->controller_sign_in_task);
    // Events from this sign-in are dropped, so later checks see only what the test itself causes.
    events_->clear();
  }

  // JSON text of the last flow-start answer, matched against a regular expression for its exact
  // shape.
  std::string answer_;
};

} // namespace

// A complete sign-in. The start answer lists displayName, nonce, platform and port in that order,
// with a 32-digit lowercase hex nonce. The callback page and event report the exchange result. One
// 2 s pause follows completion. The configuration and status then hold the exchange's device and
// the profile's values, and the stored key can sign a controller call.
TEST_F(ControllerSignIn, SignsInAndRecordsTheProfile) {
  freeze_clock(kNow);
  cloud_->add_controller_code("one-time", "ctl-9");
  // An empty list leaves expiresIn out of the exchange answer, so the cached token gets the 300 s
  // default that appears in the status below.
  cloud_->set_exchange_expires({});
  StartedSignIn f = sign_in("linux", "My Desk");
  std::regex shape(
      R"(\{"displayName":"My Desk","nonce":"[0-9a-f]{32}","platform":"linux","port":[0-9]+\})");
  EXPECT_TRUE(std::regex_match(answer_, shape)) << answer_;

  // The extra step_up=1 in the query does not turn the callback into a step-up: the flow still
  // completes as a sign-in.
  auto page = callback_get(f.port, f.callback("one-time", "&step_up=1"));
  EXPECT_EQ(page.status, 200);
  // The page reports the code received, never a sign-in the exchange has not made yet.
  EXPECT_NE(page.body.find("Sign-in received"), std::string::npos);
  EXPECT_EQ(page.body.find("linked!"), std::string::npos);
  EXPECT_NE(page.body.find(cloud_->base_url() + "/dashboard/account"), std::string::npos);

  auto done = first_event("controller-auth-complete");
  ASSERT_TRUE(done);
  EXPECT_EQ(dump_json(done->payload),
            R"({"authMode":"dpop","controllerDeviceId":"ctl-9","controllerDisplayName":"My Desk",)"
            R"("controllerPlatform":"linux","controllerType":"desktop"})");
  // Waits until the flow is in its pause, then checks that the pause asked for 2 seconds.
  ASSERT_TRUE(sleeper_.wait_for(1));
  EXPECT_EQ(sleeper_.waits(), std::vector<int64_t>{2});
  finish(state_->controller_sign_in_task);
  EXPECT_EQ(event_names("controller-auth-"), std::vector<std::string>{"controller-auth-complete"});

  // The exchange carried only Content-Type, and the profile came with the exchange's token.
  auto exchange = cloud_->requests_to(kExchange);
  ASSERT_EQ(exchange.size(), 1u);
  // The code exchange is sent without bearer or proof headers.
  EXPECT_EQ(exchange[0].header_count("Authorization") + exchange[0].header_count("DPoP"), 0u);
  EXPECT_EQ(cloud_->requests_to("/api/me").size(), 1u);
  // The profile fetch uses the token the exchange returned, so no token refresh is made.
  EXPECT_EQ(token_requests(), 0u);

  Config c = load_config();
  EXPECT_TRUE(c.cloudControllerEnabled);
  EXPECT_EQ(c.cloudControllerDeviceId, "ctl-9");
  EXPECT_EQ(c.cloudControllerType, "desktop");
  EXPECT_EQ(c.cloudControllerDisplayName, "My Desk");
  EXPECT_EQ(c.cloudControllerPlatform, "linux");
  EXPECT_EQ(c.cloudControllerEmail, "ctl@example.com");
  EXPECT_EQ(c.cloudControllerName, "Ctl User");
  EXPECT_EQ(c.cloudControllerOrgId, "org-1");
  EXPECT_EQ(c.cloudControllerOrgName, "Acme <b>&amp;</b>");
  EXPECT_EQ(c.cloudControllerOrgRole, "owner");
  EXPECT_EQ(c.cloudControllerOrgType, "team");
  EXPECT_EQ(c.cloudControllerBillingModel, "seat");
  EXPECT_EQ(c.cloudControllerOwnershipModel, "org_owned");
  EXPECT_EQ(c.cloudControllerEffectivePlan, "pro");
  EXPECT_EQ(c.cloudControllerEffectivePlanSource, "subscription");
  EXPECT_EQ(c.cloudControllerEnforcedPlan, "pro");
  EXPECT_EQ(c.cloudControllerPlanModelAligned, true);
  // Only controller settings change. The instance cloud link keeps its default.
  EXPECT_FALSE(c.cloudEnabled); // the instance link is not touched

  // Status keys come out sorted. cachedTokenExpiresAtMs is kNow + 300 000 from the default
  // lifetime, and controlCenter is true while signed in.
  EXPECT_EQ(status(),
            R"({"billingModel":"seat","cachedTokenExpiresAtMs":)" + std::to_string(kNow + 300'000) +
                R"(,"controllerDeviceId":"ctl-9","controllerDisplayName":"My Desk",)"
                R"("controllerPlatform":"linux","controllerType":"desktop","effectivePlan":"pro",)"
                R"("effectivePlanSource":"subscription","email":"ctl@example.com","enabled":true,)"
                R"("enforcedPlan":"pro","hasToken":true,"name":"Ctl User","orgId":"org-1",)"
                R"("orgName":"Acme <b>&amp;</b>","orgRole":"owner","organizationType":"team",)"
                R"("ownershipModel":"org_owned","planModelAligned":true,"shellModel":"dual_space",)"
                R"("spaces":{"controlCenter":true,"localWorkspace":true}})");

  // The stored key is the one the cloud registered: a controller call goes through.
  auto got = controller_get(*state_, "/api/me");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ((*got)["email"], "ctl@example.com");
}

// The exchange's expiresIn sets the cached token's expiry: absent gives kNow + 300 000 and 3600
// gives kNow + 3 600 000. An empty access token still completes the sign-in but caches nothing, so
// the profile step tries one refresh.
TEST_F(ControllerSignIn, ExchangeLifetimeAndEmptyToken) {
  freeze_clock(kNow);
  struct Case {
    std::vector<std::string> raw;
    std::optional<int64_t> expiry; // none: an empty token, nothing cached
  };
  const Case cases[] = {{{}, kNow + 300'000}, {{"3600"}, kNow + 3'600'000}};
  for (const auto& c : cases) {
    cloud_->set_exchange_expires(c.raw);
    signed_in();
    EXPECT_EQ(state_->controller_token.copy()->expires_at_ms, *c.expiry);
  }
  // An empty access token completes the sign-in with nothing cached; the profile fetch
  // then refreshes one.
  cloud_->add_controller_code("empty", "ctl-e");
  // This scripted answer bypasses the cloud's own exchange handling, so the key is never
  // registered and the later refresh is refused.
  Reply r = Reply::json(200, R"({"controllerDeviceId":"ctl-e","accessToken":""})");
  cloud_->script("POST", kExchange, r);
  StartedSignIn f = sign_in();
  ASSERT_EQ(callback_get(f.port, f.callback("empty")).status, 200);
  ASSERT_TRUE(first_event("controller-auth-complete"));
  EXPECT_EQ(load_config().cloudControllerDeviceId, "ctl-e");
  // The scripted answer skipped the stand-in's registration: the refresh is refused, which the
  // profile step drops without a trace.
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(event_names("controller-auth-"), std::vector<std::string>{"controller-auth-complete"});
}

// Each case seeds an older email and organisation name, signs in with a different profile and
// checks the configuration. Display texts are cut to kLabelMax and have control characters
// replaced. A line break in an identifier, an identifier too long, a missing planModelAligned, a
// repeated member or trailing text refuses the whole profile, leaving the older values. The array
// form is accepted.
TEST_F(ControllerSignIn, ProfileVariants) {
  struct Case {
    std::string name;
    std::string profile;
    std::function<void(const Config&)> check;
  };
  // A profile with no name and no activeOrganization. Accepting it clears every stored
  // organisation field.
  auto no_org = ordered_json{{"id", "u"}, {"email", "solo@example.com"}}.dump();
  auto org_without_aligned = [] {
    auto p = ordered_json::parse(full_profile("Other"));
    p["email"] = "changed@example.com";
    p["activeOrganization"].erase("planModelAligned");
    return p.dump();
  }();
  auto with_device = [] {
    auto p = ordered_json::parse(full_profile());
    p["controllerDevice"] = {{"id", "dev-from-profile"}, {"type", "cli"}, {"trustedState", "x"}};
    return p.dump();
  }();
  auto device_without_id = [] {
    auto p = ordered_json::parse(full_profile());
    // A null device id is ignored, but the device type from the profile is still taken.
    p["controllerDevice"] = {{"id", nullptr}, {"type", "cli"}};
    return p.dump();
  }();
  // Texts the window shows, each with every control character and longer than any name.
  auto hostile_texts = [] {
    auto p = ordered_json::parse(full_profile());
    // every_control_character() plus 1000 "x" makes each text both contain control bytes and
    // exceed kLabelMax.
    std::string tail = every_control_character() + std::string(1000, 'x');
    p["email"] = "evil@example.com" + tail;
    p["name"] = "Evil" + tail;
    p["activeOrganization"]["organizationName"] = "Evil Org" + tail;
    p["activeOrganization"]["role"] = "owner" + tail;
    p["activeOrganization"]["effectivePlan"] = "pro" + tail;
    p["controllerDevice"] = {{"type", "cli" + tail}};
    return p.dump();
  }();
  auto hostile_org_id = [] {
    auto p = ordered_json::parse(full_profile("Other"));
    p["email"] = "changed@example.com";
    p["activeOrganization"]["organizationId"] = "org\n[0.000] forged";
    return p.dump();
  }();
  auto long_user_id = [] {
    auto p = ordered_json::parse(full_profile("Other"));
    p["id"] = std::string(300, 'u');
    p["email"] = "changed@example.com";
    return p.dump();
  }();
  const Case cases[] = {
      {"hostile texts", hostile_texts,
       [](const Config& c) {
         // The six texts shown in the window. Each must be present, printable and within
         // kLabelMax.
         const std::pair<const char*, std::optional<std::string>> shown[] = {
             {"email", c.cloudControllerEmail},          {"name", c.cloudControllerName},
             {"organisation", c.cloudControllerOrgName}, {"role", c.cloudControllerOrgRole},
             {"plan", c.cloudControllerEffectivePlan},   {"type", c.cloudControllerType}};
         for (const auto& [what, text] : shown) {
           ASSERT_TRUE(text) << what;
           expect_printable(*text, kLabelMax, what);
         }
         // The first control character right after the email's original text has become the UTF-8
         // replacement character.
         EXPECT_EQ(c.cloudControllerEmail->rfind("evil@example.com\xef\xbf\xbd", 0), 0u);
         // Identifiers are not altered: the organisation id stays "org-1".
         EXPECT_EQ(c.cloudControllerOrgId, "org-1");
       }},
      {"identifier with a line break", hostile_org_id,
       [](const Config& c) {
         // A line break in the organisation id refuses the profile, so the seeded values stay.
         EXPECT_EQ(c.cloudControllerEmail, "old@example.com");
         EXPECT_EQ(c.cloudControllerOrgName, "Old Org");
       }},
      {"identifier beyond the bound", long_user_id,
       [](const Config& c) { EXPECT_EQ(c.cloudControllerEmail, "old@example.com"); }},
      {"no organisation", no_org,
       [](const Config& c) {
         EXPECT_EQ(c.cloudControllerEmail, "solo@example.com");
         EXPECT_FALSE(c.cloudControllerName);
         EXPECT_FALSE(c.cloudControllerOrgId || c.cloudControllerOrgName ||
                      c.cloudControllerOrgRole || c.cloudControllerOrgType ||
                      c.cloudControllerBillingModel || c.cloudControllerOwnershipModel ||
                      c.cloudControllerEffectivePlan || c.cloudControllerEffectivePlanSource ||
                      c.cloudControllerEnforcedPlan || c.cloudControllerPlanModelAligned);
       }},
      {"organisation without planModelAligned", org_without_aligned,
       [](const Config& c) {
         // Not accepted: the exchange's keys and the older organisation stay.
         EXPECT_EQ(c.cloudControllerEmail, "old@example.com");
         EXPECT_EQ(c.cloudControllerOrgName, "Old Org");
         EXPECT_EQ(c.cloudControllerDeviceId, "ctl-9");
       }},
      {"controllerDevice", with_device,
       [](const Config& c) {
         // A profile's controllerDevice id and type override what the exchange gave in the
         // configuration.
         EXPECT_EQ(c.cloudControllerDeviceId, "dev-from-profile");
         EXPECT_EQ(c.cloudControllerType, "cli");
       }},
      {"controllerDevice without id", device_without_id,
       [](const Config& c) {
         EXPECT_EQ(c.cloudControllerDeviceId, "ctl-9");
         EXPECT_EQ(c.cloudControllerType, "cli");
       }},
      {"array form", R"(["u","arr@example.com",null,null,null])",
       [](const Config& c) { EXPECT_EQ(c.cloudControllerEmail, "arr@example.com"); }},
      {"repeated member", R"({"id":"u","email":"a@example.com","email":"b@example.com"})",
       [](const Config& c) { EXPECT_EQ(c.cloudControllerEmail, "old@example.com"); }},
      {"trailing text", R"({"id":"u","email":"t@example.com"} x)",
       [](const Config& c) { EXPECT_EQ(c.cloudControllerEmail, "old@example.com"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds values that only a refused profile leaves in place.
    Status saved = update_config([](Config& cfg) {
      cfg.cloudControllerEmail = "old@example.com";
      cfg.cloudControllerOrgName = "Old Org";
    });
    ASSERT_TRUE(saved.ok()) << saved.error();
    cloud_->set_profile(c.profile);
    cloud_->add_controller_code("code-" + c.name, "ctl-9");
    StartedSignIn f = sign_in();
    // Case names contain spaces, so the code is encoded before going into the callback query.
    ASSERT_EQ(callback_get(f.port, f.callback(*encode_path_segment("code-" + c.name))).status, 200);
    auto done = first_event("controller-auth-complete");
    ASSERT_TRUE(done);
    // The event always carries the exchange's id and type.
    EXPECT_EQ(done->payload["controllerDeviceId"], "ctl-9");
    EXPECT_EQ(done->payload["controllerType"], "desktop");
    finish(state_->controller_sign_in_task);
    c.check(load_config());
    // Even a refused profile raises no error event: the sign-in has already completed.
    EXPECT_TRUE(event_names("controller-auth-error").empty());
    events_->clear();
  }
}

// A 500 from the profile fetch still lets the sign-in complete. The controller is enabled and no
// email is stored.
TEST_F(ControllerSignIn, FailedProfileFetchIsSilent) {
  cloud_->script("GET", "/api/me", Reply::json(500, R"({"error":"boom"})"));
  signed_in();
  Config c = load_config();
  EXPECT_TRUE(c.cloudControllerEnabled);
  EXPECT_FALSE(c.cloudControllerEmail);
}

// Every exchange failure, whether by status, dropped connection, stall or malformed answer, leaves
// the store as it was before. The earlier key returns, or the entry stays absent. The configured
// device id and the cached token are left alone. A 409 shows its status line and body, with the
// invalid byte replaced. The other failures are checked by prefix.
TEST_F(ControllerSignIn, FailedExchangePutsTheEarlierKeyBack) {
  struct Case {
    std::string name;
    Reply reply;
    std::string prefix;
    std::string exact; // when set, the whole text
  };
  Reply drop;
  drop.action = Reply::Action::Drop;
  Reply stall;
  stall.action = Reply::Action::NoAnswer;
  const Case cases[] = {
      {"409", Reply::json(409, "taken \xff"), "",
       "Controller code exchange failed (409 Conflict): taken \xEF\xBF\xBD"},
      {"drop", drop, "Controller code exchange failed: ", ""},
      {"stall", stall, "Controller code exchange failed: ", ""},
      {"invalid JSON", Reply::json(200, "{"), "Invalid controller exchange response: ", ""},
      {"repeated member",
       Reply::json(200, R"({"controllerDeviceId":"a","controllerDeviceId":"b","accessToken":"t"})"),
       "Invalid controller exchange response: ", ""},
      {"fraction",
       Reply::json(200, R"({"controllerDeviceId":"a","accessToken":"t","expiresIn":1.0})"),
       "Invalid controller exchange response: ", ""},
  };
  // A 400 ms request limit lets the stall case fail quickly.
  short_limits();
  for (bool earlier : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (earlier ? " with an earlier key" : " without one"));
      // Each round starts without a key, and the earlier key is added only in the first pass.
      store_->remove(kControllerKeyEntry);
      if (earlier) {
        EXPECT_TRUE(store_->put(kControllerKeyEntry, "earlier-key").ok());
      }
      ASSERT_TRUE(
          update_config([](Config& cfg) { cfg.cloudControllerDeviceId = "old-device"; }).ok());
      // Only the token text is compared later, so its expiry of 1 ms just makes it recognisable.
      state_->controller_token.set(CachedToken{"kept", 1});
      cloud_->script("POST", kExchange, c.reply);
      StartedSignIn f = sign_in();
      ASSERT_EQ(callback_get(f.port, f.callback("any")).status, 200);
      auto failed = first_event("controller-auth-error");
      ASSERT_TRUE(failed);
      std::string text = failed->payload.get<std::string>();
      if (!c.exact.empty())
        EXPECT_EQ(text, c.exact);
      else
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
      finish(state_->controller_sign_in_task);
      if (earlier)
        EXPECT_EQ(store_->get(kControllerKeyEntry), "earlier-key");
      else
        EXPECT_FALSE(store_->get(kControllerKeyEntry));
      EXPECT_EQ(load_config().cloudControllerDeviceId, "old-device");
      EXPECT_EQ(state_->controller_token.copy()->token, "kept");
      events_->clear();
    }
  }
  // The array form is a valid answer.
  cloud_->script("POST", kExchange, Reply::json(200, R"(["ctl-arr","tok",60])"));
  StartedSignIn f = sign_in();
  ASSERT_EQ(callback_get(f.port, f.callback("any")).status, 200);
  ASSERT_TRUE(first_event("controller-auth-complete"));
  EXPECT_EQ(load_config().cloudControllerDeviceId, "ctl-arr");
  EXPECT_NE(store_->get(kControllerKeyEntry), "earlier-key");
}

// Once the exchange is under way the new key is in the store. A second sign-in aborts the first
// flow, and by the time that task has finished the earlier key is back and the first port refuses
// connections.
TEST_F(ControllerSignIn, AbortAfterStoringPutsTheEarlierKeyBack) {
  EXPECT_TRUE(store_->put(kControllerKeyEntry, "earlier-key").ok());
  Reply stall;
  stall.action = Reply::Action::NoAnswer;
  cloud_->script("POST", kExchange, stall);
  StartedSignIn f = sign_in();
  ASSERT_EQ(callback_get(f.port, f.callback("any")).status, 200);
  // Waits until the exchange request has arrived, so the flow is known to have stored its new key.
  ASSERT_TRUE(cloud_->wait_requests(kExchange, 1));
  EXPECT_NE(store_->get(kControllerKeyEntry), "earlier-key"); // the new key is in place
  // The next sign-in aborts the waiting one; the abort restores before its task ends.
  auto first = state_->controller_sign_in_task.copy();
  StartedSignIn second = sign_in();
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return first->finished(); }));
  EXPECT_EQ(store_->get(kControllerKeyEntry), "earlier-key");
  EXPECT_TRUE(port_refuses(f.port));
  EXPECT_NE(second.port, f.port);
  // Only the keyring wait was told before the abort; the aborted flow announces no outcome.
  EXPECT_EQ(event_names("controller-"), std::vector<std::string>{"controller-keyring-wait"});
}

// A sign-out during a slow, failing exchange ends with no key stored at all. The earlier key is
// not restored, and the exchange's error still reaches the error event.
TEST_F(ControllerSignIn, SignOutDuringTheExchangeLeavesNoKey) {
  EXPECT_TRUE(store_->put(kControllerKeyEntry, "earlier-key").ok());
  Reply slow = Reply::json(409, "late");
  // The 600 ms delay keeps the exchange open long enough for the sign-out to happen first.
  slow.delay = 600ms;
  cloud_->script("POST", kExchange, slow);
  StartedSignIn f = sign_in();
  ASSERT_EQ(callback_get(f.port, f.callback("any")).status, 200);
  ASSERT_TRUE(cloud_->wait_requests(kExchange, 1));
  EXPECT_EQ(dump_json(dispatcher_->call("controller_sign_out").value), "true");
  auto failed = first_event("controller-auth-error");
  ASSERT_TRUE(failed);
  finish(state_->controller_sign_in_task);
  EXPECT_FALSE(store_->get(kControllerKeyEntry));
}

// A callback with an empty code gets the missing-code page and the flow keeps waiting. After 300
// ms it ends with a timeout event whose payload is null. No pause follows, and the cloud receives
// no request.
TEST_F(ControllerSignIn, TimeoutAndMissingCode) {
  CloudSettings s = settings_for(*cloud_);
  s.sign_in_wait = 300ms;
  set_cloud_settings(s);
  StartedSignIn f = sign_in();
  // A callback without a code keeps the flow waiting.
  auto missing = callback_get(f.port, "/auth/callback?nonce=" + f.nonce + "&code=");
  EXPECT_NE(missing.body.find("Missing controller code"), std::string::npos);
  auto timed_out = first_event("controller-auth-timeout");
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->payload.is_null());
  auto handle = state_->controller_sign_in_task.copy();
  ASSERT_TRUE(eventually([&] { return handle->finished(); }));
  EXPECT_TRUE(sleeper_.waits().empty()); // no pause after a timeout
  EXPECT_EQ(event_names("controller-"), std::vector<std::string>{"controller-auth-timeout"});
  EXPECT_TRUE(cloud_->requests().empty());
}

// Signing out answers true, removes the key and empties every controller field in the status.
// Neither cached-expiry key appears, and controlCenter turns false. The instance link settings
// stay.
TEST_F(ControllerSignIn, SignOutAnswersTrueThenTheStatusIsEmpty) {
  signed_in();
  state_->step_up_token.set(CachedToken{"s", 5});
  Status saved = update_config([](Config& c) {
    c.cloudInstanceId = "inst";
    c.cloudEnabled = true;
  });
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(dump_json(dispatcher_->call("controller_sign_out").value), "true");
  EXPECT_FALSE(store_->get(kControllerKeyEntry));
  EXPECT_EQ(
      status(),
      R"({"billingModel":null,"controllerDeviceId":null,"controllerDisplayName":null,"controllerPlatform":null,)"
      R"("controllerType":null,"effectivePlan":null,"effectivePlanSource":null,"email":null,"enabled":false,)"
      R"("enforcedPlan":null,"hasToken":false,"name":null,"orgId":null,"orgName":null,"orgRole":null,)"
      R"("organizationType":null,"ownershipModel":null,"planModelAligned":null,"shellModel":"dual_space",)"
      R"("spaces":{"controlCenter":false,"localWorkspace":true}})");
  Config c = load_config();
  EXPECT_EQ(c.cloudInstanceId, "inst");
  EXPECT_TRUE(c.cloudEnabled);
}

// The step-up exchange lifetime: absent gives 120 s, otherwise the given seconds. The cached
// expiry is kNow + lifetime × 1000 and appears in the status. A 10 s lifetime is exactly 10 000 ms
// ahead, which is not more than 10 s, so guarded calls cannot use it.
TEST_F(ControllerSignIn, StepUpLifetimes) {
  freeze_clock(kNow);
  signed_in();
  struct Case {
    std::vector<std::string> raw;
    int64_t lifetime;
  };
  for (const auto& c : {Case{{}, 120}, Case{{"300"}, 300}, Case{{"10"}, 10}}) {
    cloud_->set_step_up_expires(c.raw);
    cloud_->add_step_up_code("su-" + std::to_string(c.lifetime));
    StartedSignIn f = step_up();
    // The step-up answer carries the configured device id and mode "step_up" along with the nonce
    // and port.
    std::regex shape(
        R"(\{"controllerDeviceId":"ctl-9","mode":"step_up","nonce":"[0-9a-f]{32}","port":[0-9]+\})");
    EXPECT_TRUE(std::regex_match(answer_, shape)) << answer_;
    // Without step_up in the query the step-up completes all the same.
    ASSERT_EQ(callback_get(f.port, f.callback("su-" + std::to_string(c.lifetime))).status, 200);
    auto done = first_event("controller-step-up-complete");
    ASSERT_TRUE(done);
    EXPECT_EQ(dump_json(done->payload),
              R"({"expiresIn":)" + std::to_string(c.lifetime) + R"(,"stepUp":true})");
    finish(state_->controller_step_up_task);
    EXPECT_EQ(state_->step_up_token.copy()->expires_at_ms, kNow + c.lifetime * 1000);
    EXPECT_NE(
        status().find(R"("cachedStepUpExpiresAtMs":)" + std::to_string(kNow + c.lifetime * 1000)),
        std::string::npos);
    // The token is used by guarded calls only while more than 10 s ahead.
    EXPECT_EQ(controller_step_up_token(*state_).ok(), c.lifetime > 10);
    events_->clear();
  }
  // The step-up exchange posts the code as JSON and sends no step-up header of its own.
  auto sent = cloud_->requests_to(kStepUp).back();
  EXPECT_EQ(sent.body.rfind(R"({"code":"su-)", 0), 0u);
  EXPECT_EQ(sent.header_count("X-Mirevolt-Step-Up"), 0u);
}

// A refused step-up exchange reports its status and raw body, without the text mapping that
// controller calls use. It pauses 2 s like a completed flow and keeps the older step-up token.
// Without the key the flow fails before any exchange request, and the old token stays.
TEST_F(ControllerSignIn, StepUpFailuresKeepTheOldToken) {
  signed_in();
  state_->step_up_token.set(CachedToken{"old-step-up", 42});
  StartedSignIn f = step_up();
  cloud_->script("POST", kStepUp, Reply::json(403, R"({"error":"fresh_auth_required"})"));
  ASSERT_EQ(callback_get(f.port, f.callback("x")).status, 200);
  auto failed = first_event("controller-step-up-error");
  ASSERT_TRUE(failed);
  EXPECT_EQ(
      failed->payload,
      R"(Controller step-up exchange failed (403 Forbidden): {"error":"fresh_auth_required"})");
  finish(state_->controller_step_up_task);
  // Two pauses: one from signed_in and one from this failed step-up.
  EXPECT_EQ(sleeper_.waits(), (std::vector<int64_t>{2, 2})); // the sign-in's pause, then this one
  EXPECT_EQ(state_->step_up_token.copy()->token, "old-step-up");
  events_->clear();

  // Without the controller key nothing is exchanged.
  store_->remove(kControllerKeyEntry);
  size_t before = cloud_->requests_to(kStepUp).size();
  f = step_up();
  ASSERT_EQ(callback_get(f.port, f.callback("y")).status, 200);
  failed = first_event("controller-step-up-error");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload, "Controller private key not found in keyring");
  EXPECT_EQ(cloud_->requests_to(kStepUp).size(), before);
  EXPECT_EQ(state_->step_up_token.copy()->token, "old-step-up");
}

// An empty or unset device id refuses the step-up command and stores no task. The step-up that was
// already waiting is still cancelled: its port closes and no event is sent.
TEST_F(ControllerSignIn, StepUpWithoutEnrolledDeviceOpensNoPort) {
  enroll();
  StartedSignIn waiting = step_up();
  // Confirms that the first step-up is listening before the refused attempts.
  ASSERT_FALSE(port_refuses(waiting.port));
  for (std::optional<std::string> id :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ASSERT_TRUE(update_config([&](Config& c) { c.cloudControllerDeviceId = id; }).ok());
    Answer a = dispatcher_->call("controller_step_up");
    EXPECT_EQ(a.error, "Controller device is not enrolled");
    EXPECT_FALSE(state_->controller_step_up_task.copy());
  }
  // The flow that was waiting has been cancelled all the same, without a word.
  EXPECT_TRUE(eventually([&] { return port_refuses(waiting.port); }));
  EXPECT_TRUE(events_->events().empty());
}

// A step-up that gets no callback within 300 ms sends a timeout event with a null payload. Its
// task then ends without a pause.
TEST_F(ControllerSignIn, StepUpTimeout) {
  enroll();
  CloudSettings s = settings_for(*cloud_);
  s.sign_in_wait = 300ms;
  set_cloud_settings(s);
  step_up();
  auto timed_out = first_event("controller-step-up-timeout");
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(timed_out->payload.is_null());
  auto handle = state_->controller_step_up_task.copy();
  ASSERT_TRUE(eventually([&] { return handle->finished(); }));
  EXPECT_TRUE(sleeper_.waits().empty());
}
