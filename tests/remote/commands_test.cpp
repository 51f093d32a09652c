/*
 * Tests the app's state commands through the fixture's call helper. It covers tunnel status and
 * stop, remote password info, a save that fails, kicking remote clients, remote event texts,
 * cloud, relay and controller status, and the two sign-outs. Answers are serialized by dumped and
 * mostly compared as exact JSON text, so key order and null fields are part of each check. Fake
 * programs go in a temporary directory that can be put at the front of PATH.
 */
#include "cloud/secret_store.hpp"
#include "remote/clients.hpp"
#include "remote/remote_fixture.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

class StateCommands : public RemoteHostTest {
protected:
  TempDir bin;
  // path is optional so that PATH changes only in tests that call only_fakes_on_path.
  std::optional<ScopedEnv> path;
  ScopedEnv e2e{"MIREVOLT_E2E", nullptr};
  ScopedEnv xdg{"XDG_DATA_HOME", nullptr};

  // PATH holds only our fake programs (and what the shell scripts need).
  void only_fakes_on_path() {
    // /usr/bin and /bin stay after the fakes so the #!/bin/sh scripts and the commands they use
    // still resolve, while a fake shadows any real program of the same name.
    path.emplace("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  }
  void fake(const std::string& name, const std::string& script) {
    bin.write(name, "#!/bin/sh\n" + script + "\n");
    // owner_all gives the owner read, write and execute, which is enough for the shell to run the
    // script.
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  }
  // An error answer fails the expectation but still returns a dump, so later checks in the test
  // keep running.
  std::string dumped(std::string_view command, json args = json::object()) {
    Answer a = t.call(command, std::move(args));
    EXPECT_TRUE(a.is_ok()) << command << ": " << a.error;
    return dump_json(a.value);
  }
};

} // namespace

TEST_F(StateCommands, TunnelStatusAndStop) {
  only_fakes_on_path();
  // A real cloudflared in /usr/bin or /bin stays reachable, so the not-found answer is checked
  // only when none is installed there.
  bool has_real = run_process({.argv = {"cloudflared", "--version"}}).success();
  if (!has_real) {
    EXPECT_EQ(dumped("get_tunnel_status"),
              R"({"running":false,"url":null,"hasCloudflared":false})");
  }
  fake("cloudflared", "echo 'cloudflared version 1'");
  EXPECT_EQ(dumped("get_tunnel_status"), R"({"running":false,"url":null,"hasCloudflared":true})");
  // A fake that never answers must not hold up the status command: it reports false within 10 s.
  fake("cloudflared", "sleep 60");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(t.call("get_tunnel_status").value["hasCloudflared"], false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  fake("cloudflared", "exit 1");
  // The downloaded copy counts when the one on the search path does not answer.
  home.write(".local/share/mirevolt/cloudflared", "");
  EXPECT_EQ(t.call("get_tunnel_status").value["hasCloudflared"], true);

  // Stopping with no tunnel still answers true.
  EXPECT_EQ(dumped("stop_tunnel"), "true");
  auto tunnel = std::make_shared<TunnelHandle>();
  tunnel->url = "https://a-b.trycloudflare.com";
  // A sleeping child becomes the tunnel's process, so stop_tunnel has something to end. kill with
  // signal 0 returning -1 then shows no process with that pid remains.
  auto child = spawn_long_lived({"sleep", "60"}, false);
  ASSERT_TRUE(child);
  tunnel->child = *child;
  t.state->tunnel.set(tunnel);
  EXPECT_EQ(t.call("get_tunnel_status").value["url"], "https://a-b.trycloudflare.com");
  EXPECT_EQ(dumped("stop_tunnel"), "true");
  EXPECT_EQ(kill(child->pid, 0), -1);
  EXPECT_EQ(t.call("get_tunnel_status").value["running"], false);
}

TEST_F(StateCommands, RemoteAuthInfo) {
  // sessionExpiry stays 3600 whether or not a password is set.
  EXPECT_EQ(dumped("get_remote_auth_info"), R"({"hasPassword":false,"sessionExpiry":3600})");
  set_password();
  EXPECT_EQ(dumped("get_remote_auth_info"), R"({"hasPassword":true,"sessionExpiry":3600})");
  EXPECT_EQ(dumped("clear_remote_password"), "true");
  EXPECT_EQ(t.call("get_remote_auth_info").value["hasPassword"], false);
  // With no host running, stop_remote_host answers the stopped state with null port and host name.
  EXPECT_EQ(dumped("stop_remote_host"),
            R"({"running":false,"port":null,"hostName":null,"urls":[]})");
}

TEST_F(StateCommands, SaveFailureAnswersTheErrorAndChangesNothing) {
  set_password();
  auto before = load_config().remotePassword;
  // Removing write permission on the config directory makes the save fail. Permissions are
  // restored right after the call, before any assertion can end the test.
  std::filesystem::permissions(cfg.path(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_exec);
  Answer a = t.call("set_remote_password", {{"password", "another one"}});
  std::filesystem::permissions(cfg.path(), std::filesystem::perms::owner_all);
  // The skip comes after the call and the restore because root ignores the missing write bit, so
  // the save would succeed.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  EXPECT_FALSE(a.is_ok());
  EXPECT_EQ(load_config().remotePassword, before);
}

TEST_F(StateCommands, KickRows) {
  // An unknown id answers an error text rather than false.
  EXPECT_EQ(t.call("kick_client", {{"clientId", "nobody"}}).error, "Client not found");
  int fired = 0;
  auto client = std::make_shared<RemoteClient>();
  client->kick = [&] { ++fired; };
  client->device_name = "Remote client";
  auto id = new_remote_client_id();
  ASSERT_TRUE(id);
  // Ids are 32 characters, all lowercase hex digits.
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  t.state->remote_clients.lock()->emplace(*id, client);
  EXPECT_EQ(dumped("kick_client", {{"clientId", *id}}), "true");
  // A second kick still answers true but does not fire the callback again. The client also stays
  // in the map, so kick_client itself does not remove it.
  EXPECT_EQ(dumped("kick_client", {{"clientId", *id}}), "true");
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(t.state->remote_clients.lock()->count(*id), 1u);
  // A client with no connection time or address reports 0 and "".
  EXPECT_EQ(dump_json(remote_client_info(*id, *client)),
            R"({"clientId":")" + *id +
                R"(","connectedAt":0,"deviceName":"Remote client","ip":""})");
}

TEST_F(StateCommands, RemoteEventTexts) {
  // The expected text fixes the key order: event, payload, type.
  EXPECT_EQ(remote_event_message("pty-destroyed", {{"id", "term-7"}}),
            R"({"event":"pty-destroyed","payload":{"id":"term-7"},"type":"event"})");
  auto receiver = t.state->remote_events.subscribe();
  std::string id = spawn("sleep 30");
  t.call("pty_kill", {{"termId", id}});
  std::vector<std::string> texts;
  // try_recv does not block, and the loop stops at the first status other than Item.
  for (auto r = receiver.try_recv(); r.status == RecvStatus::Item; r = receiver.try_recv())
    texts.push_back(*r.item);
  // Killing a terminal publishes two messages here, and the second is pty-destroyed with the
  // terminal's id.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1],
            R"({"event":"pty-destroyed","payload":{"id":")" + id + R"("},"type":"event"})");
}

TEST_F(StateCommands, CloudAndRelayStatusBeforeAnySignIn) {
  // Before sign-in the cloud and relay fields are null, false or empty. The controller status
  // still reports the shell model and its spaces, with only localWorkspace true.
  EXPECT_EQ(dumped("get_cloud_status"),
            R"({"email":null,"enabled":false,"hasToken":false,"instanceId":null})");
  EXPECT_EQ(
      dumped("get_relay_status"),
      R"({"backoffSeconds":null,"connected":false,"lastError":null,"lastEventAt":null,"recentEvents":[]})");
  EXPECT_EQ(
      dumped("get_controller_status"),
      R"({"billingModel":null,"controllerDeviceId":null,"controllerDisplayName":null,"controllerPlatform":null,)"
      R"("controllerType":null,"effectivePlan":null,"effectivePlanSource":null,"email":null,"enabled":false,)"
      R"("enforcedPlan":null,"hasToken":false,"name":null,"orgId":null,"orgName":null,"orgRole":null,)"
      R"("organizationType":null,"ownershipModel":null,"planModelAligned":null,"shellModel":"dual_space",)"
      R"("spaces":{"controlCenter":false,"localWorkspace":true}})");
}

TEST_F(StateCommands, ControllerStatusTokensAndFixture) {
  t.state->controller_token.set(CachedToken{"t", 111});
  t.state->step_up_token.set(CachedToken{"s", 222});
  Answer a = t.call("get_controller_status");
  std::string text = dump_json(a.value);
  // Cached token expiries appear as cachedTokenExpiresAtMs and cachedStepUpExpiresAtMs, between
  // billingModel and controllerDeviceId.
  EXPECT_NE(
      text.find(
          R"("billingModel":null,"cachedStepUpExpiresAtMs":222,"cachedTokenExpiresAtMs":111,"controllerDeviceId")"),
      std::string::npos)
      << text;
  // With MIREVOLT_E2E set to 1, a fixture given to set_e2e_fixture replaces the controller status
  // answer, even with a value that is not an object.
  ScopedEnv on("MIREVOLT_E2E", "1");
  json fixture = json::object();
  // Every member key is present as null, and only controllerStatus gets a value.
  for (auto key : DesktopE2EFixture::kMemberKeys)
    fixture[std::string(key)] = nullptr;
  fixture["controllerStatus"] = "not an object";
  ASSERT_TRUE(t.call("set_e2e_fixture", {{"fixture", fixture}}).is_ok());
  EXPECT_EQ(dumped("get_controller_status"), R"("not an object")");
}

TEST_F(StateCommands, SignOutsKeepWhatTheyMust) {
  configure([](Config& c) {
    c.cloudInstanceId = "inst";
    c.cloudUserEmail = "me@example.org";
    c.cloudEnabled = true;
    c.cloudControllerEnabled = true;
    c.cloudControllerEmail = "ctl@example.org";
    c.cloudControllerOrgName = "Org";
    c.cloudControllerPlanModelAligned = true;
  });
  auto store = std::make_shared<MemorySecretStore>();
  set_secret_store(store);
  EXPECT_TRUE(store->put(kControllerKeyEntry, "key").ok());
  EXPECT_TRUE(store->put(kInstanceKeyEntry, "instance").ok());
  t.state->controller_token.set(CachedToken{"t", 1});
  // Controller sign-out clears the controller fields, its token and its key entry. The cloud
  // instance id, user email, enabled flag and instance key stay.
  EXPECT_EQ(dumped("controller_sign_out"), "true");
  Config c = load_config();
  EXPECT_FALSE(c.cloudControllerEnabled);
  EXPECT_FALSE(c.cloudControllerEmail || c.cloudControllerOrgName ||
               c.cloudControllerPlanModelAligned);
  EXPECT_EQ(c.cloudInstanceId, "inst");
  EXPECT_EQ(c.cloudUserEmail, "me@example.org");
  EXPECT_TRUE(c.cloudEnabled);
  EXPECT_FALSE(t.state->controller_token.copy());
  EXPECT_FALSE(store->get(kControllerKeyEntry));
  EXPECT_EQ(store->get(kInstanceKeyEntry), "instance");

  t.state->relay_connected = true;
  t.state->relay_last_error.set("x");
  t.state->device_token.set(CachedToken{"d", 1});
  // Cloud sign-out clears the user email, the enabled flag, the relay state, the device token and
  // the instance key, but keeps the instance id.
  EXPECT_EQ(dumped("cloud_sign_out"), "true");
  c = load_config();
  EXPECT_EQ(c.cloudInstanceId, "inst");
  EXPECT_FALSE(c.cloudUserEmail);
  EXPECT_FALSE(c.cloudEnabled);
  EXPECT_FALSE(t.state->relay_connected);
  EXPECT_FALSE(t.state->relay_last_error.copy());
  EXPECT_FALSE(t.state->device_token.copy());
  EXPECT_FALSE(store->get(kInstanceKeyEntry));
  // This unsets the in-memory store installed above.
  set_secret_store(nullptr);
}
