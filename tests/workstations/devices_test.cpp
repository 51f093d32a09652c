#include "app/config.hpp"
#include "cloud/controller/devices.hpp"
#include "cloud/controller_fixture.hpp"

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// Enrolls the desktop before every test, so each call below runs with a controller key in the
// credential store unless the test removes it.
class Devices : public ControllerFixture {
protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    enroll();
  }
  // Writes the instance id that this machine counts as its own into the configuration; nullopt
  // clears it, which changes which list entries are kept.
  void own_id(std::optional<std::string> id) {
    ASSERT_TRUE(update_config([&](Config& c) { c.cloudInstanceId = id; }).ok());
  }
  Result<ordered_json> list(const std::string& body) {
    cloud_->set_instances(body);
    return get_cloud_devices(*state_);
  }
};

TEST_F(Devices, TheListLeavesOutThisMachineAndUnknownSystems) {
  const std::string entries =
      R"([{"id":"inst-self","os":"linux"},{"id":"m1","os":"macos","name":"Mac","extra":{"z":1,"a":2}},)"
      R"({"os":"linux","name":"no id"},{"id":"","os":"windows"},{"id":"w1","os":"Windows"},)"
      R"({"id":"d1","os":"darwin"},{"id":"n1","os":null},{"id":"x1"},{"id":7,"os":"linux"},)"
      R"({"id":"l1","os":"linux"}])";
  struct Row {
    std::optional<std::string> own;
    std::string kept;
  };
  // Worked example from the rows: with own id inst-self, the first entry is dropped for matching
  // it. w1, d1, n1 and x1 are dropped because their os is not exactly linux, macos or windows. The
  // entries with no id, an empty id or the number 7 stay. With no own id, those three are dropped
  // as well. m1 keeps its extra keys in z, a order, so kept entries come back unchanged.
  std::vector<Row> rows = {
      {"inst-self",
       R"([{"id":"m1","os":"macos","name":"Mac","extra":{"z":1,"a":2}},{"os":"linux","name":"no id"},)"
       R"({"id":"","os":"windows"},{"id":7,"os":"linux"},{"id":"l1","os":"linux"}])"},
      {std::nullopt,
       R"([{"id":"inst-self","os":"linux"},{"id":"m1","os":"macos","name":"Mac","extra":{"z":1,"a":2}},)"
       R"({"id":"l1","os":"linux"}])"},
  };
  for (auto& row : rows) {
    own_id(row.own);
    auto r = list(entries);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dump_json(*r), row.kept) << (row.own ? *row.own : "no own id");
  }
  // An empty list comes back as an empty array, not as an error.
  EXPECT_EQ(dump_json(*list("[]")), "[]");
}

TEST_F(Devices, FailuresCarryTheirOwnTexts) {
  // The 400 ms request timeout lets the stalled reply below fail quickly.
  CloudSettings quick = settings_for(*cloud_);
  quick.request_timeout = 400ms;
  set_cloud_settings(quick);
  struct Row {
    Reply reply;
    std::string error; // a trailing "*" matches any rest
  };
  Reply stall;
  stall.action = Reply::Action::NoAnswer;
  Reply drop;
  drop.action = Reply::Action::Drop;
  // HTTP errors carry the status code with its reason phrase, and a code without a known phrase
  // shows as unknown. A 200 whose body is an object or broken JSON fails while decoding. A reply
  // that never comes, or a dropped connection, fails the fetch itself.
  std::vector<Row> rows = {
      {Reply::json(401, R"({"error":"token_expired"})"), "API error: 401 Unauthorized"},
      {Reply::json(403, R"({"error":"forbidden"})"), "API error: 403 Forbidden"},
      {Reply::json(500, "boom"), "API error: 500 Internal Server Error"},
      {Reply::json(599, ""), "API error: 599 <unknown status code>"},
      {Reply::json(200, R"({"instances":[]})"),
       "error decoding response body: invalid type: object, expected a sequence"},
      {Reply::json(200, "[{"), "error decoding response body: *"},
      {stall, "Failed to fetch devices: *"},
      {drop, "Failed to fetch devices: *"},
  };
  for (auto& row : rows) {
    cloud_->script("GET", "/api/instances", row.reply);
    auto r = get_cloud_devices(*state_);
    ASSERT_FALSE(r) << row.error;
    // Rows ending in * compare only the text before it, because the table does not fix the rest of
    // those messages.
    if (row.error.ends_with("*"))
      EXPECT_TRUE(r.error().starts_with(row.error.substr(0, row.error.size() - 1))) << r.error();
    else
      EXPECT_EQ(r.error(), row.error);
  }
}

TEST_F(Devices, TheFixtureAnswersUnchangedAndNothingIsSent) {
  ScopedEnv e2e("MIREVOLT_E2E", "1");
  own_id("inst-self");
  DesktopE2EFixture fixture;
  json canned = json::parse(R"([{"id":"inst-self","os":"beos"}])");
  fixture.members[3] = canned;
  state_->e2e_fixture.set(fixture);
  size_t before = cloud_->requests().size();
  auto r = get_cloud_devices(*state_);
  ASSERT_TRUE(r);
  EXPECT_EQ(json(*r), canned);
  EXPECT_EQ(cloud_->requests().size(), before);
}

TEST_F(Devices, NoControllerKeySendsNothing) {
  store_->remove(kControllerKeyEntry);
  EXPECT_EQ(get_cloud_devices(*state_).error(), std::string(kNoControllerKey));
  EXPECT_EQ(get_cloud_devices_ticket(*state_, "m1").error(), std::string(kNoControllerKey));
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(Devices, ATicketIsAskedForWithAnEmptyObject) {
  // The instance id is percent-encoded into one path segment, so a/b becomes a%2Fb, and the POST
  // carries an empty JSON object as its body.
  auto r = get_cloud_devices_ticket(*state_, "a/b");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["instanceId"], "a/b");
  auto seen = cloud_->requests_to("/api/instances/");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/instances/a%2Fb/relay-ticket");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

  for (std::string bad : {"", ".", ".."})
    EXPECT_EQ(get_cloud_devices_ticket(*state_, bad).error(), "Invalid identifier: " + bad);
  EXPECT_EQ(cloud_->requests_to("/api/instances/").size(), 1u);
}

TEST_F(Devices, TicketFailures) {
  struct Row {
    Reply reply;
    std::string error;
  };
  // A non-success status gives its code, its reason phrase and the raw body. A 200 body that is
  // not JSON fails as an invalid ticket response.
  std::vector<Row> rows = {
      {Reply::json(404, "not found"), "Relay ticket request failed (404 Not Found): not found"},
      {Reply::json(401, R"({"error":"x"})"),
       R"(Relay ticket request failed (401 Unauthorized): {"error":"x"})"},
      {Reply::json(200, "nope"), "Invalid relay ticket response: *"},
  };
  for (auto& row : rows) {
    cloud_->script("POST", "/api/instances/{}/relay-ticket", row.reply);
    auto r = get_cloud_devices_ticket(*state_, "m1");
    ASSERT_FALSE(r);
    if (row.error.ends_with("*"))
      EXPECT_TRUE(r.error().starts_with(row.error.substr(0, row.error.size() - 1))) << r.error();
    else
      EXPECT_EQ(r.error(), row.error);
  }
  // Any JSON value in a 200 body is passed back as it is, even an array.
  cloud_->script("POST", "/api/instances/{}/relay-ticket", Reply::json(200, "[1,\"two\"]"));
  EXPECT_EQ(dump_json(*get_cloud_devices_ticket(*state_, "m1")), R"([1,"two"])");
}

} // namespace
