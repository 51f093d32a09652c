/*
 * Checks the JSON that get_cloud_status reports for each mix of link settings and stored instance
 * key, and what cloud_sign_out leaves behind. The desktop command keeps the instance id, while the
 * direct call with false clears it; both remove the key entry. On sign-out, the sign-in, heartbeat
 * and relay tasks are aborted before the key and cached token go, and the relay's connection,
 * error and backoff state are cleared.
 */
#include "cloud/credentials.hpp"
#include "cloud_fixture.hpp"

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {
class CloudStatus : public CloudFixture {};
} // namespace

TEST_F(CloudStatus, ReportsTheLinkAndTheStoredKey) {
  struct Case {
    std::optional<std::string> id;
    bool enabled;
    bool key;
    bool has_token;
  };
  // hasToken is true only in the first row, where the id is non-empty, the link is enabled and a
  // key entry exists; dropping any one of them makes it false, and an empty id is still reported
  // as given.
  const Case cases[] = {
      {"inst-1", true, true, true},      {"inst-1", true, false, false},
      {"inst-1", false, true, false},    {"", true, true, false},
      {std::nullopt, true, true, false},
  };
  for (const auto& c : cases) {
    write_link(c.id, "me@example.com", c.enabled);
    if (c.key)
      EXPECT_TRUE(store_->put(kInstanceKeyEntry, "").ok()); // any value counts, an empty one too
    else
      store_->remove(kInstanceKeyEntry);
    json status = get_cloud_status();
    EXPECT_EQ(dump_json(status),
              dump_json(json{{"email", "me@example.com"},
                             {"enabled", c.enabled},
                             {"hasToken", c.has_token},
                             {"instanceId", c.id ? json(*c.id) : json(nullptr)}}));
    // The serialized object has to begin with the email member, so keys come out in sorted order.
    EXPECT_EQ(dump_json(status).rfind(R"({"email":)", 0), 0u);
  }
}

TEST_F(CloudStatus, DesktopSignOutKeepsTheInstanceId) {
  TestApp app;
  link("inst-9");
  state_ = app.state;
  // Each task sleeps an hour, so it can only end through the abort that sign-out sends.
  auto heartbeat = spawn_task([](TaskControl& t) { t.sleep_for(std::chrono::hours(1)); });
  auto relay = spawn_task([](TaskControl& t) { t.sleep_for(std::chrono::hours(1)); });
  auto sign_in = spawn_task([](TaskControl& t) { t.sleep_for(std::chrono::hours(1)); });
  app.state->heartbeat_task.set(heartbeat);
  app.state->relay_task.set(relay);
  app.state->device_sign_in_task.set(sign_in);
  app.state->device_token.set(CachedToken{"tok", 1});
  app.state->relay_last_error.set("boom");
  app.state->relay_backoff_seconds.set(20);
  app.state->relay_connected = true;
  // Each abort comes first, in slot order, while key and token are still there.
  std::vector<std::string> order;
  std::mutex order_mutex;
  // Each abort callback records the task name and whether the key entry and cached token were
  // still present when it ran; the mutex serializes appends from the callbacks.
  auto watch = [&](TaskHandle& t, std::string name) {
    t.control()->on_abort([&, name, state = app.state] {
      std::lock_guard g(order_mutex);
      order.push_back(name + (store_->get(kInstanceKeyEntry) ? "+key" : "") +
                      (state->device_token.copy() ? "+token" : ""));
    });
  };
  watch(sign_in, "sign_in");
  watch(heartbeat, "heartbeat");
  watch(relay, "relay");

  Answer answer = app.call("cloud_sign_out");
  ASSERT_TRUE(answer.is_ok()) << answer.error;
  EXPECT_EQ(answer.value, true);

  EXPECT_EQ(order, (std::vector<std::string>{"sign_in+key+token", "heartbeat+key+token",
                                             "relay+key+token"}));
  for (auto* t : {&heartbeat, &relay, &sign_in}) {
    t->wait();
    EXPECT_TRUE(t->finished());
  }
  EXPECT_FALSE(app.state->heartbeat_task.copy());
  EXPECT_FALSE(app.state->relay_task.copy());
  EXPECT_FALSE(app.state->device_sign_in_task.copy());
  EXPECT_FALSE(app.state->relay_connected);
  EXPECT_FALSE(app.state->relay_last_error.copy());
  EXPECT_FALSE(app.state->relay_backoff_seconds.copy());
  EXPECT_FALSE(app.state->device_token.copy());
  EXPECT_FALSE(store_->get(kInstanceKeyEntry));

  Answer status = app.call("get_cloud_status");
  ASSERT_TRUE(status.is_ok());
  // Email and enabled are cleared while the instance id survives.
  EXPECT_EQ(dump_json(status.value),
            R"({"email":null,"enabled":false,"hasToken":false,"instanceId":"inst-9"})");
  // The beat that the relay reset starts finds the link gone and sends nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(cloud_->requests_to("/api/instances/").empty());
}

TEST_F(CloudStatus, SignOutWithoutKeepingClearsTheId) {
  link("inst-2");
  cloud_sign_out(state_, false);
  Config config = load_config();
  EXPECT_FALSE(config.cloudInstanceId);
  EXPECT_FALSE(config.cloudUserEmail);
  EXPECT_FALSE(config.cloudEnabled);
  EXPECT_FALSE(store_->get(kInstanceKeyEntry));
}

TEST_F(CloudStatus, SignOutOnAnEmptyStateIsQuiet) {
  // Signing out with nothing linked and no tasks succeeds and leaves the status in its empty form.
  cloud_sign_out(state_, true);
  EXPECT_EQ(dump_json(get_cloud_status()),
            R"({"email":null,"enabled":false,"hasToken":false,"instanceId":null})");
}
