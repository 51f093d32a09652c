/*
 * Drives the device heartbeat against a scripted cloud through three entry points: the loop that
 * restart_heartbeat starts, single sends through heartbeat_send, and the relay setters that
 * trigger a beat. sleeper_ records each planned wait in seconds and holds the loop until release,
 * so a test steps the loop one pass at a time and then compares the list of waits. The tests cover
 * the 60 s and 15 s intervals, sign-out when the device is unlinked, disabled and workspace cases,
 * identifier encoding, the exact beat body, and keeping token values out of errors and events.
 * TearDown aborts the heartbeat task so no loop outlives its test.
 */
#include "cloud/credentials.hpp"
#include "cloud/device_token.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud_fixture.hpp"

#include <sys/utsname.h>

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

constexpr int64_t kNow = 1'800'000'000'000;
// Every beat target begins with this prefix, so requests_to counts beats whatever instance id they
// carry.
const std::string kBeatPath = "/api/instances/";
const std::string kTokenPath = "/api/device/token";

class Heartbeat : public CloudFixture {
protected:
  void SetUp() override {
    CloudFixture::SetUp();
    record_events();
  }
  void TearDown() override {
    // The loop is aborted before the base TearDown, so it cannot run against state that is already
    // torn down.
    abort_task(state_->heartbeat_task);
    CloudFixture::TearDown();
  }
  size_t beats() { return cloud_->requests_to(kBeatPath).size(); }
};

// Gives the host name as uname reports it; the expected beat body carries it as hostname. The
// result of uname is not checked, and a failed call leaves the zeroed struct, which gives an empty
// name.
std::string node_name() {
  struct utsname u {};
  uname(&u);
  return u.nodename;
}

} // namespace

// A beat that gets 500 still schedules the normal 60 s wait, the same as a success. The second
// pass sends again, so the waits are 60, 60.
TEST_F(Heartbeat, SuccessAndServerErrorsWaitSixtySeconds) {
  link();
  cloud_->script("POST", "/api/instances/{}/heartbeat", Reply::json(500, "oops"));
  restart_heartbeat(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  EXPECT_EQ(beats(), 1u);
  sleeper_.release();
  ASSERT_TRUE(sleeper_.wait_for(2));
  EXPECT_EQ(beats(), 2u);
  EXPECT_EQ(sleeper_.waits(), (std::vector<int64_t>{60, 60}));
  EXPECT_EQ(cloud_->requests_to(kTokenPath).size(), 1u); // the cached token serves both beats
}

// The first token request gets 503 and the second is dropped; each makes the loop wait 15 s
// without a beat. The third pass gets a token, sends the only beat and waits 60, giving 15, 15,
// 60.
TEST_F(Heartbeat, TokenFailuresRetryAfterFifteenSeconds) {
  link();
  cloud_->script("POST", kTokenPath, Reply::json(503, "busy"));
  Reply drop;
  drop.action = Reply::Action::Drop;
  cloud_->script("POST", kTokenPath, drop);
  restart_heartbeat(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  sleeper_.release();
  ASSERT_TRUE(sleeper_.wait_for(2));
  sleeper_.release();
  ASSERT_TRUE(sleeper_.wait_for(3));
  EXPECT_EQ(sleeper_.waits(), (std::vector<int64_t>{15, 15, 60}));
  EXPECT_EQ(beats(), 1u);
}

TEST_F(Heartbeat, UnlinkedDeviceSignsOutOnce) {
  // 404 and 401 are treated alike: either one means the link is gone.
  for (int status : {404, 401}) {
    SCOPED_TRACE(status);
    // A fresh AppState for each status keeps the first round's cleared token and finished task
    // from carrying into the second round.
    state_ = std::make_shared<AppState>();
    state_->app_handle.set(app_);
    link("inst-gone");
    cloud_->script("POST", "/api/instances/{}/heartbeat", Reply::json(status, ""));
    events_->clear();
    size_t before_waits = sleeper_.waits().size();
    restart_heartbeat(state_);
    ASSERT_TRUE(events_->wait_for("cloud-session-revoked"));
    // The pause gives a second revocation time to appear before the events are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto revoked = events_->named("cloud-session-revoked");
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(dump_json(revoked.back().payload),
              R"({"reason":"This device was unlinked from the cloud dashboard."})");
    EXPECT_EQ(sleeper_.waits().size(), before_waits); // no further beat is planned
    // Signing out clears the instance id, the enabled flag, the stored instance key and the loop's
    // task handle.
    Config config = load_config();
    EXPECT_FALSE(config.cloudInstanceId);
    EXPECT_FALSE(config.cloudEnabled);
    EXPECT_FALSE(store_->get(kInstanceKeyEntry));
    EXPECT_FALSE(state_->heartbeat_task.copy());
  }
}

// Three calls with the same value send three beats, so the setter does not skip a repeated state.
// The 200 ms pause lets any fourth beat arrive before the count.
TEST_F(Heartbeat, EachRelaySetterCallSendsOneBeat) {
  link();
  for (int i = 0; i < 3; ++i)
    relay_set_connected(state_, true);
  ASSERT_TRUE(cloud_->wait_requests(kBeatPath, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(beats(), 3u);
  for (const auto& r : cloud_->requests_to(kBeatPath))
    EXPECT_NE(r.body.find(R"("relayConnected":true)"), std::string::npos);
}

// write_link's last argument turns the link off, and heartbeat_send then reports success without
// sending. Inside a workspace window (MIREVOLT_WORKSPACE set), neither a send, the relay setter
// nor the loop sends anything, and no task is started.
TEST_F(Heartbeat, DisabledOrWorkspaceWindowSendsNothing) {
  link();
  write_link("inst-1", "user@example.com", false);
  EXPECT_TRUE(heartbeat_send(*state_).ok());
  write_link("inst-1", "user@example.com", true);
  {
    ScopedEnv ws("MIREVOLT_WORKSPACE", dir_.path().c_str());
    EXPECT_TRUE(heartbeat_send(*state_).ok());
    relay_set_connected(state_, true);
    restart_heartbeat(state_);
    EXPECT_FALSE(state_->heartbeat_task.copy());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(cloud_->requests().empty());

  write_link("inst-1", "user@example.com", false);
  store_->remove(kInstanceKeyEntry);
  restart_heartbeat(state_);
  EXPECT_FALSE(state_->heartbeat_task.copy()); // not configured: no loop at all
}

// The loop starts enabled and its first pass beats. Turning the link off during the wait makes the
// next pass skip the beat but still wait 60 s.
TEST_F(Heartbeat, DisabledLoopWaitsSixtySeconds) {
  link();
  restart_heartbeat(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  write_link("inst-1", std::nullopt, false);
  sleeper_.release();
  ASSERT_TRUE(sleeper_.wait_for(2));
  EXPECT_EQ(sleeper_.waits(), (std::vector<int64_t>{60, 60}));
  EXPECT_EQ(beats(), 1u);
}

TEST_F(Heartbeat, InstanceIdFillsOneSegment) {
  auto pair = link("a/b");
  auto ok = heartbeat_send(*state_);
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_EQ(beats(), 1u);
  EXPECT_EQ(cloud_->requests_to(kBeatPath)[0].target, "/api/instances/a%2Fb/heartbeat");

  // Registering ".." with the cloud means the cloud would accept it, so the refusal below must
  // come from the client before any request.
  cloud_->register_key(pair.key_thumbprint, "..");
  write_link("..", "user@example.com", true);
  auto refused = heartbeat_send(*state_);
  EXPECT_EQ(refused.error(), "Invalid identifier: ..");
  EXPECT_EQ(beats(), 1u);
}

TEST_F(Heartbeat, HeaderInjectionFailsBeforeSending) {
  link();
  // The line break sits inside an otherwise well-formed token answer.
  cloud_->script("POST", kTokenPath, Reply::json(200, R"({"accessToken":"abc\r\nInjected: yes"})"));
  auto beat = heartbeat_send(*state_);
  ASSERT_FALSE(beat.ok());
  // Refused as the answer is read, so it is neither sent nor cached.
  EXPECT_EQ(beat.error(), "Invalid device token response: invalid value for `accessToken`: a token "
                          "may not contain line breaks or other control characters");
  EXPECT_FALSE(state_->device_token.copy());
  EXPECT_EQ(beats(), 0u);
}

// A refresh error whose body held invalid bytes is stored as the relay's last error and carried in
// the next beat, with each bad byte replaced by the same three-byte sequence. The body's keys come
// out sorted. relayLastEventAt is kNow - 5 = 1799999999995, and cloudDebugCapturedAt is the frozen
// kNow.
TEST_F(Heartbeat, BodyBytesAndReplacedErrorText) {
  link();
  freeze_clock(kNow);
  cloud_->script("POST", kTokenPath, Reply::json(500, "bad \xff\xfe bytes"));
  // Dropping the cached token forces the call below to ask the cloud, which answers with the
  // scripted 500.
  state_->device_token.set(std::nullopt);
  auto failed = cloud_device_access_token(*state_);
  ASSERT_FALSE(failed.ok());
  relay_set_last_error(*state_, failed.error());
  relay_set_backoff(*state_, 40);
  state_->relay_last_event_at.set(kNow - 5);

  auto beat = heartbeat_send(*state_);
  ASSERT_TRUE(beat.ok()) << beat.error();
  ASSERT_EQ(beats(), 1u);
  auto sent = cloud_->requests_to(kBeatPath)[0];
  std::string want =
      R"({"appVersion":"0.4.3","cloudDebugCapturedAt":1800000000000,"hostname":)" +
      json(node_name()).dump() +
      R"(,"os":"linux","relayBackoffSeconds":40,"relayConnected":false,)"
      R"("relayLastError":"Access token refresh failed (500 Internal Server Error): )"
      "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"
      R"(","relayLastEventAt":1799999999995})";
  EXPECT_EQ(sent.body, want);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The beat authenticates with the device token as a bearer and carries no DPoP proof.
  EXPECT_EQ(sent.header_count("DPoP"), 0u);
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + state_->device_token.copy()->token);

  // Once these are cleared, the same four fields are written as null instead of being left out.
  relay_set_last_error(*state_, std::nullopt);
  relay_set_backoff(*state_, std::nullopt);
  state_->relay_last_event_at.set(std::nullopt);
  std::string empty = dump_json(heartbeat_body(*state_));
  EXPECT_NE(
      empty.find(
          R"("relayBackoffSeconds":null,"relayConnected":false,"relayLastError":null,"relayLastEventAt":null})"),
      std::string::npos);
}

// Gathers every text a failure can produce: a truncated token answer, a duplicated accessToken, a
// token with a line break, and the event payloads of a 401 sign-out. It then checks that none of
// them contains a value registered with add_secret.
TEST_F(Heartbeat, NoSecretInErrorsOrEvents) {
  std::vector<std::string> texts;
  link();
  texts.push_back(heartbeat_send(*state_).ok() ? "ok" : "failed");
  cloud_->script("POST", kTokenPath, Reply::json(200, R"({"accessToken":"tok-secret-value-123",)"));
  state_->device_token.set(std::nullopt);
  auto bad = cloud_device_access_token(*state_);
  ASSERT_FALSE(bad.ok());
  texts.push_back(bad.error());
  cloud_->add_secret("tok-secret-value-123");
  cloud_->script("POST", kTokenPath,
                 Reply::json(200, R"({"accessToken":"tok-secret-value-456","accessToken":"x"})"));
  auto dup = cloud_device_access_token(*state_);
  ASSERT_FALSE(dup.ok());
  texts.push_back(dup.error());
  cloud_->add_secret("tok-secret-value-456");
  cloud_->script("POST", kTokenPath,
                 Reply::json(200, R"({"accessToken":"abc\r\nInjected: tok-secret-value-789"})"));
  cloud_->add_secret("tok-secret-value-789");
  texts.push_back(heartbeat_send(*state_).error());
  cloud_->script("POST", "/api/instances/{}/heartbeat", Reply::json(401, ""));
  state_->device_token.set(std::nullopt);
  restart_heartbeat(state_);
  ASSERT_TRUE(events_->wait_for("cloud-session-revoked"));
  for (const auto& e : events_->events())
    texts.push_back(e.name + dump_json(e.payload));
  // More than three secrets must be registered, so the check covers at least one value besides the
  // three added here.
  ASSERT_GT(cloud_->secrets().size(), 3u);
  expect_no_secret(cloud_->secrets(), texts);
}
