// The governance commands through the real dispatcher against the stand-in: what each sends
// (method, raw target, body bytes, step-up header), what it refuses before sending, the
// fixtures of the readers, and the answers of a cloud that refuses, stalls or breaks.
#include "app/e2e.hpp"
#include "cloud/controller_fixture.hpp"

#include <cstdlib>

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

// The frozen clock. Each token below is cached to expire at this value plus an offset, and the
// step-up test shows that 10'000 ahead is refused while 10'001 ahead is accepted.
constexpr int64_t kNow = 1'800'000'000'000;
using Json = GovernanceRecords::Json;

class Governance : public ControllerFixture {
protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    use_dispatcher();
    enroll();
    freeze_clock(kNow);
    cache_token(kNow + 3'600'000);
    seed();
  }
  // Several tests set MIREVOLT_E2E so that readers answer from a fixture. Clearing it here keeps
  // it from reaching later tests in the same process.
  void TearDown() override {
    ::unsetenv("MIREVOLT_E2E");
    ControllerFixture::TearDown();
  }
  // The state every test starts from: two pending rotations, two controllers (one id holds a slash
  // so that path encoding shows), a policy with the relay flag false, and an organization. The
  // guarded-command test calls it again to undo what each successful call changed.
  void seed() {
    auto& gov = cloud_->governance();
    gov.set_rotations(Json::array({Json{{"instanceId", "i1"}, {"keyId", "k1"}},
                                   Json{{"instanceId", "i2"}, {"keyId", "k2"}}}));
    gov.set_controllers(Json::array({Json{{"id", "a/b"}}, Json{{"id", "ctl-2"}}}));
    gov.set_policy(Json{{"requireTrustedControllerForRelay", false}});
    gov.set_org(Json{{"organizationName", "Acme"}, {"role", "admin"}});
  }
  Answer call(const std::string& name, const std::string& payload) {
    return dispatcher_->call(name, json::parse(payload));
  }
  size_t sent() const { return cloud_->requests().size(); }
};

// One expected request. An empty body means none was sent, and step_up says whether exactly one
// step-up header must be present.
struct Row {
  std::string command, payload;
  std::string method, target, body;
  bool step_up;
};

} // namespace

TEST_F(Governance, EachCommandSendsItsRequest) {
  // The rules shown by the table: a scope that is absent or null leaves out the query, an empty
  // one keeps "scope=", and a space becomes '+'. The slash in "a/b" becomes %2F. A missing limit
  // gives 200, and limits are clamped to 1..500, so 0 gives 1 and both 501 and 4294967295 give
  // 500. eventType always follows limit.
  const Row rows[] = {
      {"get_pending_rotations", "{}", "GET", "/api/device/pending-rotations", "", false},
      // The body's members stand in this order whatever order the call used.
      {"approve_pending_rotation", R"({"keyId":"k1","instanceId":"i1"})", "POST",
       "/api/device/approve-rotation", R"({"instanceId":"i1","keyId":"k1"})", true},
      {"reject_pending_rotation", R"({"instanceId":"i2","keyId":"k2"})", "POST",
       "/api/device/reject-rotation", R"({"instanceId":"i2","keyId":"k2"})", true},
      {"get_controller_devices", "{}", "GET", "/api/controllers", "", false},
      {"get_controller_devices", R"({"scope":null})", "GET", "/api/controllers", "", false},
      {"get_controller_devices", R"({"scope":""})", "GET", "/api/controllers?scope=", "", false},
      {"get_controller_devices", R"({"scope":"org wide"})", "GET",
       "/api/controllers?scope=org+wide", "", false},
      {"revoke_controller_device", R"({"controllerDeviceId":"a/b"})", "DELETE",
       "/api/controllers/a%2Fb", "", true},
      {"get_org_context", "{}", "GET", "/api/org", "", false},
      {"get_org_members", "{}", "GET", "/api/org/members", "", false},
      {"get_org_security_policy", "{}", "GET", "/api/org/security-policy", "", false},
      {"update_org_security_policy", R"({"policy":{"requireTrustedControllerForDispatch":true}})",
       "PATCH", "/api/org/security-policy", R"({"requireTrustedControllerForDispatch":true})",
       true},
      {"update_org_security_policy", R"({"policy":null})", "PATCH", "/api/org/security-policy",
       "null", true},
      {"get_audit_events", "{}", "GET", "/api/audit?limit=200", "", false},
      {"get_audit_events", R"({"limit":null,"eventType":null})", "GET", "/api/audit?limit=200", "",
       false},
      {"get_audit_events", R"({"limit":0})", "GET", "/api/audit?limit=1", "", false},
      {"get_audit_events", R"({"limit":1})", "GET", "/api/audit?limit=1", "", false},
      {"get_audit_events", R"({"limit":500})", "GET", "/api/audit?limit=500", "", false},
      {"get_audit_events", R"({"limit":501})", "GET", "/api/audit?limit=500", "", false},
      {"get_audit_events", R"({"limit":4294967295})", "GET", "/api/audit?limit=500", "", false},
      {"get_audit_events", R"({"eventType":""})", "GET", "/api/audit?limit=200&eventType=", "",
       false},
      {"get_audit_events", R"({"eventType":"device.rotation approved","limit":7})", "GET",
       "/api/audit?limit=7&eventType=device.rotation+approved", "", false},
  };
  for (const auto& row : rows) {
    // A fresh step-up token is cached for each row, so the header check below compares against the
    // token that was current for this call.
    std::string step_up = cache_step_up(kNow + 3'600'000);
    size_t before = sent();
    Answer a = call(row.command, row.payload);
    std::string label = row.command + " " + row.payload;
    // An ASSERT is used here so that back() below is surely this row's request and not an earlier
    // one.
    ASSERT_EQ(sent(), before + 1) << label;
    auto req = cloud_->requests().back();
    EXPECT_EQ(req.method, row.method) << label;
    EXPECT_EQ(req.target, row.target) << label;
    EXPECT_EQ(req.body, row.body) << label;
    // header_count catches a duplicated header as well as a missing one.
    EXPECT_EQ(req.header_count("X-Mirevolt-Step-Up"), row.step_up ? 1u : 0u) << label;
    if (row.step_up) {
      EXPECT_EQ(req.header("X-Mirevolt-Step-Up"), step_up) << label;
    }
    // The stand-in refuses a null policy; everything else goes through.
    if (row.body != "null") {
      EXPECT_TRUE(a.is_ok()) << label << ": " << a.error;
    }
  }
  EXPECT_EQ(cloud_->governance().decisions(),
            (std::vector<std::string>{"approve k1", "reject k2"}));
  EXPECT_EQ(cloud_->governance().controllers().size(), 1u);
}

// Answers keep the cloud's member order ("z" before "eventType", "role" before "organizationName")
// and its text unescaped. The rotations reader's answer is an object whose pendingRotations holds
// the seeded records in order.
TEST_F(Governance, AnswersAreTheCloudsUnchanged) {
  auto& gov = cloud_->governance();
  gov.set_audit(Json::array({Json{{"z", 1}, {"eventType", "x"}}}));
  gov.set_org(Json{{"role", "owner"}, {"organizationName", "<b>&"}});
  Answer a = call("get_audit_events", "{}");
  ASSERT_TRUE(a.is_ok()) << a.error;
  EXPECT_EQ(dump_json(a.value), R"([{"z":1,"eventType":"x"}])");
  a = call("get_org_context", "{}");
  EXPECT_EQ(dump_json(a.value), R"({"role":"owner","organizationName":"<b>&"})");
  a = call("get_pending_rotations", "{}");
  EXPECT_EQ(
      dump_json(a.value),
      R"({"pendingRotations":[{"instanceId":"i1","keyId":"k1"},{"instanceId":"i2","keyId":"k2"}]})");
}

TEST_F(Governance, BadArgumentsAreRefusedBeforeAnyFixtureOrRequest) {
  ::setenv("MIREVOLT_E2E", "1", 1);
  // With E2E on, a fixture that holds audit and controller answers is installed. A reader that
  // looked at the fixture before checking its arguments would succeed, so these cases prove that
  // validation comes first.
  auto fixture =
      fixture_from_json(json{{"auditEvents", json::array({1})},
                             {"controllerDevices", json{{"controllers", json::array()}}}});
  ASSERT_TRUE(fixture.ok());
  state_->e2e_fixture.set(*fixture);
  struct Case {
    std::string command, payload, key;
  };
  // Each case must fail with an error that names the argument and the command in backticks, with
  // nothing sent. 4294967296 is one past the largest limit the table above accepts, and 2.5, -1
  // and "5" are refused rather than rounded or converted.
  const Case cases[] = {
      {"get_audit_events", R"({"limit":-1})", "`limit`"},
      {"get_audit_events", R"({"limit":2.5})", "`limit`"},
      {"get_audit_events", R"({"limit":"5"})", "`limit`"},
      {"get_audit_events", R"({"limit":4294967296})", "`limit`"},
      {"get_audit_events", R"({"eventType":5})", "`eventType`"},
      {"get_controller_devices", R"({"scope":5})", "`scope`"},
      {"approve_pending_rotation", R"({"instanceId":"i1"})", "`keyId`"},
      {"reject_pending_rotation", R"({"instanceId":1,"keyId":"k1"})", "`instanceId`"},
      {"revoke_controller_device", "{}", "`controllerDeviceId`"},
      {"update_org_security_policy", "{}", "`policy`"},
  };
  // A usable step-up token is cached, so the guarded commands here fail on their arguments and not
  // on a missing token.
  cache_step_up(kNow + 3'600'000);
  for (const auto& c : cases) {
    size_t before = sent();
    Answer a = call(c.command, c.payload);
    EXPECT_FALSE(a.is_ok()) << c.command << " " << c.payload;
    EXPECT_NE(a.error.find(c.key), std::string::npos) << a.error;
    EXPECT_NE(a.error.find("`" + c.command + "`"), std::string::npos) << a.error;
    EXPECT_EQ(sent(), before) << c.command << " " << c.payload;
  }
  // An identifier that would change the path is refused before anything is sent.
  for (std::string id : {"..", ".", ""}) {
    size_t before = sent();
    Answer a = call("revoke_controller_device", json{{"controllerDeviceId", id}}.dump());
    // The identifier is appended to the text as given, so the empty id gives a text that ends in
    // ": ".
    EXPECT_EQ(a.error, "Invalid identifier: " + id);
    EXPECT_EQ(sent(), before);
  }
}

TEST_F(Governance, ReadersAnswerTheirFixtureAndChangingCommandsAlwaysAskTheCloud) {
  ::setenv("MIREVOLT_E2E", "1", 1);
  const std::pair<std::string, std::string> readers[] = {
      {"get_pending_rotations", "pendingRotations"},
      {"get_controller_devices", "controllerDevices"},
      {"get_org_context", "organizationContext"},
      {"get_org_members", "organizationMembers"},
      {"get_org_security_policy", "securityPolicy"},
      {"get_audit_events", "auditEvents"},
  };
  // Each fixture member is an object naming itself, so an answer shows which member served it.
  json members = json::object();
  for (const auto& [command, member] : readers)
    members[member] = json{{"from", member}};
  auto fixture = fixture_from_json(members);
  ASSERT_TRUE(fixture.ok());
  state_->e2e_fixture.set(*fixture);
  size_t before = sent();
  for (const auto& [command, member] : readers) {
    // The fixture answers whatever the (well-typed) arguments say.
    Answer a = call(command, R"({"scope":"x","limit":3,"eventType":"y"})");
    ASSERT_TRUE(a.is_ok()) << command << ": " << a.error;
    EXPECT_EQ(dump_json(a.value), (json{{"from", member}}.dump())) << command;
  }
  // No request at all while the fixture serves the readers.
  EXPECT_EQ(sent(), before);

  cache_step_up(kNow + 3'600'000);
  // Commands that change something bypass the fixture even with E2E on, and each sends exactly one
  // request.
  const std::pair<std::string, std::string> changing[] = {
      {"approve_pending_rotation", R"({"instanceId":"i1","keyId":"k1"})"},
      {"reject_pending_rotation", R"({"instanceId":"i2","keyId":"k2"})"},
      {"revoke_controller_device", R"({"controllerDeviceId":"ctl-2"})"},
      {"update_org_security_policy", R"({"policy":{"requireTrustedControllerForRelay":true}})"},
  };
  for (const auto& [command, payload] : changing) {
    size_t was = sent();
    Answer a = call(command, payload);
    EXPECT_TRUE(a.is_ok()) << command << ": " << a.error;
    EXPECT_EQ(sent(), was + 1) << command;
  }

  // A fixture without the member lets the reader ask the cloud.
  auto partial = fixture_from_json(json{{"auditEvents", json::array()}});
  state_->e2e_fixture.set(*partial);
  Answer a = call("get_org_security_policy", "{}");
  ASSERT_TRUE(a.is_ok()) << a.error;
  EXPECT_EQ(dump_json(a.value), R"({"requireTrustedControllerForRelay":true})");
}

namespace {
// The four commands that need a step-up token, with valid payloads. Two tests use this list, and
// the refusal test pairs it with its routes by index, so the order matters.
const std::pair<std::string, std::string> kGuarded[] = {
    {"approve_pending_rotation", R"({"instanceId":"i1","keyId":"k1"})"},
    {"reject_pending_rotation", R"({"instanceId":"i1","keyId":"k1"})"},
    {"revoke_controller_device", R"({"controllerDeviceId":"ctl-2"})"},
    {"update_org_security_policy", R"({"policy":{"requireTrustedControllerForRelay":true}})"},
};
}

TEST_F(Governance, GuardedCommandsWithoutAUsableStepUpSendNothing) {
  for (const auto& [command, payload] : kGuarded) {
    // No token, a token expiring exactly at the clock, and one 10'000 ahead are all unusable. Each
    // is refused with the same text and nothing sent.
    for (std::optional<int64_t> ahead :
         {std::optional<int64_t>(), std::optional<int64_t>(0), std::optional<int64_t>(10'000)}) {
      if (ahead)
        cache_step_up(kNow + *ahead);
      else
        state_->step_up_token.set(std::nullopt);
      size_t before = sent();
      Answer a = call(command, payload);
      EXPECT_EQ(a.error, "Controller step-up token not available") << command;
      EXPECT_EQ(sent(), before) << command;
    }
    cache_step_up(kNow + 10'001);
    size_t before = sent();
    Answer a = call(command, payload);
    EXPECT_TRUE(a.is_ok()) << command << ": " << a.error;
    EXPECT_EQ(sent(), before + 1) << command;
    seed();
  }
}

TEST_F(Governance, CloudRefusalsOfTheStepUpGiveTheirTexts) {
  const std::pair<std::string, std::string> routes[] = {
      {"POST", "/api/device/approve-rotation"},
      {"POST", "/api/device/reject-rotation"},
      {"DELETE", "/api/controllers/ctl-2"},
      {"PATCH", "/api/org/security-policy"},
  };
  // routes[i] must describe kGuarded[i]. Reordering either list breaks the expected texts.
  for (size_t i = 0; i < std::size(kGuarded); ++i) {
    const auto& [command, payload] = kGuarded[i];
    const auto& [method, path] = routes[i];
    // A token the cloud never issued (or no longer honours).
    state_->step_up_token.set(CachedToken{"stp-unknown", kNow + 3'600'000});
    Answer a = call(command, payload);
    EXPECT_EQ(a.error, method + " " + path +
                           " failed (403 Forbidden): Recent reauthentication is required for "
                           "this action");
    EXPECT_EQ(state_->step_up_token.copy()->token, "stp-unknown");
    cache_step_up(kNow + 3'600'000);
    // DELETE is scripted by its pattern with the placeholder, but the error shows the concrete
    // path. A 403 whose error is trusted_controller_required maps to its own text.
    cloud_->script(method, method == "DELETE" ? "/api/controllers/{}" : path,
                   Reply::json(403, R"({"error":"trusted_controller_required"})"));
    a = call(command, payload);
    EXPECT_EQ(a.error, method + " " + path +
                           " failed (403 Forbidden): This action requires a trusted controller");
  }
  // A device the cloud does not know.
  cache_step_up(kNow + 3'600'000);
  // An unknown device's 404 shows the cloud's error code unchanged.
  Answer a = call("revoke_controller_device", R"({"controllerDeviceId":"gone"})");
  EXPECT_EQ(a.error, "DELETE /api/controllers/gone failed (404 Not Found): controller_not_found");
}

namespace {
struct Target {
  std::string command, payload, method, pattern, path;
};
const Target kTargets[] = {
    {"get_pending_rotations", "{}", "GET", "/api/device/pending-rotations",
     "/api/device/pending-rotations"},
    {"approve_pending_rotation", R"({"instanceId":"i1","keyId":"k1"})", "POST",
     "/api/device/approve-rotation", "/api/device/approve-rotation"},
    {"reject_pending_rotation", R"({"instanceId":"i1","keyId":"k1"})", "POST",
     "/api/device/reject-rotation", "/api/device/reject-rotation"},
    {"get_controller_devices", R"({"scope":"a"})", "GET", "/api/controllers", "/api/controllers"},
    {"revoke_controller_device", R"({"controllerDeviceId":"ctl-2"})", "DELETE",
     "/api/controllers/{}", "/api/controllers/ctl-2"},
    {"get_org_context", "{}", "GET", "/api/org", "/api/org"},
    {"get_org_members", "{}", "GET", "/api/org/members", "/api/org/members"},
    {"get_org_security_policy", "{}", "GET", "/api/org/security-policy",
     "/api/org/security-policy"},
    {"update_org_security_policy", R"({"policy":{}})", "PATCH", "/api/org/security-policy",
     "/api/org/security-policy"},
    {"get_audit_events", R"({"eventType":"x"})", "GET", "/api/audit", "/api/audit"},
};
} // namespace

TEST_F(Governance, FaultTableThroughEveryCommand) {
  struct Fault {
    int status;
    std::string body, message; // after "{method} {path} failed ({status}): "
  };
  // A 401, and a 403 whose JSON error is "Forbidden", get fixed texts. A non-JSON 403 and a 502
  // show their raw body, and a JSON 500 shows its error member.
  const Fault faults[] = {
      {401, R"({"error":"x"})", "Sign in again to continue"},
      {403, R"({"error":"Forbidden"})", "You do not have enough permission in this organization"},
      {403, "<html>no</html>", "<html>no</html>"},
      {500, R"({"error":"boom"})", "boom"},
      {502, "bad gateway", "bad gateway"},
  };
  const std::pair<int, std::string> phrases[] = {{401, "401 Unauthorized"},
                                                 {403, "403 Forbidden"},
                                                 {500, "500 Internal Server Error"},
                                                 {502, "502 Bad Gateway"}};
  // Gives the empty string for a status that is not listed, which none of the faults above uses.
  auto phrase = [&](int status) {
    for (const auto& [s, p] : phrases)
      if (s == status) return p;
    return std::string();
  };
  short_limits();
  for (const auto& t : kTargets) {
    cache_step_up(kNow + 3'600'000);
    std::string head = t.method + " " + t.path;
    for (const auto& f : faults) {
      cloud_->script(t.method, t.pattern, Reply::json(f.status, f.body));
      EXPECT_EQ(call(t.command, t.payload).error,
                head + " failed (" + phrase(f.status) + "): " + f.message);
    }
    // An empty, a truncated and a non-JSON 200 body each give an error that starts with the
    // invalid-JSON prefix and carries some detail after it.
    for (std::string bad : {std::string(), std::string("{"), std::string("not json")}) {
      cloud_->script(t.method, t.pattern, Reply::json(200, bad));
      std::string error = call(t.command, t.payload).error;
      std::string prefix = "Invalid JSON response for " + head + ": ";
      EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
      EXPECT_GT(error.size(), prefix.size());
    }
    Reply stall;
    stall.action = Reply::Action::NoAnswer;
    cloud_->script(t.method, t.pattern, stall);
    auto started = std::chrono::steady_clock::now();
    std::string error = call(t.command, t.payload).error;
    EXPECT_EQ(error.rfind(head + " failed: ", 0), 0u) << error;
    EXPECT_EQ(error.find(cloud_->base_url()), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Nothing was retried and nothing cleared.
    EXPECT_TRUE(state_->controller_token.copy());
    EXPECT_TRUE(state_->step_up_token.copy());
  }
}

TEST_F(Governance, SignedOutCommandsFailWithTheKeyringText) {
  // With the controller key gone from the store, every command fails with the keyring text and
  // sends nothing, readers included, even though a step-up token is cached.
  store_->remove(kControllerKeyEntry);
  cache_step_up(kNow + 3'600'000);
  size_t before = sent();
  for (const auto& t : kTargets)
    EXPECT_EQ(call(t.command, t.payload).error, "Controller private key not found in keyring")
        << t.command;
  EXPECT_EQ(sent(), before);
}
