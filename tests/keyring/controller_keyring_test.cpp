// A controller sign-in and sign-out against the stand-in with the key in a real gnome-keyring.
#include "cloud/callback_client.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/secret_store.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;
using namespace mirevolt::testing;

TEST(KeyringController, SignInReportsTheKeyAndSignOutRemovesIt) {
  TempDir dir;
  std::filesystem::path start = dir.path() / "a/b/c/d/e/f";
  std::filesystem::create_directories(start);
  set_config_search_start(start);
  CloudStandIn cloud;
  CloudSettings settings = settings_for(cloud);
  settings.keyring_service = "app.mirevolt.desktop.keyring-test";
  set_cloud_settings(settings);
  auto store = make_libsecret_store(settings.keyring_service);
  store->remove(kControllerKeyEntry);
  set_secret_store(store);
  // The sleeper returns true at once instead of waiting.
  set_cloud_sleeper([](TaskControl&, std::chrono::seconds) { return true; });

  {
    TestApp t;
    cloud.add_controller_code("keyring-code", "ctl-keyring");
    Answer started = t.call("controller_sign_in", {{"platform", "linux"}, {"displayName", "Desk"}});
    ASSERT_TRUE(started.is_ok()) << started.error;
    StartedSignIn s{started.value["nonce"].get<std::string>(),
                    started.value["port"].get<uint16_t>()};
    EXPECT_EQ(callback_get(s.port, s.callback("keyring-code")).status, 200);
    ASSERT_TRUE(t.recorder->wait_for("controller-auth-complete"));
    EXPECT_TRUE(t.recorder->named("controller-auth-error").empty());
    auto stored = store->get(kControllerKeyEntry);
    ASSERT_TRUE(stored);
    // The stored key value is 44 bytes long.
    EXPECT_EQ(stored->size(), 44u);
    EXPECT_EQ(t.call("get_controller_status").value["hasToken"], true);

    EXPECT_EQ(dump_json(t.call("controller_sign_out").value), "true");
    EXPECT_FALSE(store->get(kControllerKeyEntry));
    EXPECT_EQ(t.call("get_controller_status").value["hasToken"], false);
    // Any sign-in task still held is aborted and waited for before the app goes out of scope.
    if (auto task = t.state->controller_sign_in_task.exchange(std::nullopt)) {
      task->abort();
      task->wait();
    }
  }
  // The process-wide settings are reset so later tests do not see this keyring, sleeper or config
  // start.
  set_cloud_sleeper(nullptr);
  set_secret_store(nullptr);
  set_config_search_start({});
}
