#include "paired_instance.hpp"

#include "app/config.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/keys.hpp"
#include "cloud/relay/host.hpp"
#include "cloud/secret_store.hpp"
#include "cloud/settings.hpp"
#include "commands/remote_door.hpp"
#include "pty/service.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace mirevolt::testing {

PairedInstance::PairedInstance(CloudStandIn& cloud, std::string instance_id)
    : cloud_(cloud), instance_id_(std::move(instance_id)) {
  // mkdtemp rewrites the X characters in place, so templ then names the directory it created.
  char templ[] = "/tmp/mirevolt-instance-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  // A search start of our own: the program under build/ must not find the build's file.
  std::filesystem::path start = dir_ / "config/a/b";
  std::filesystem::create_directories(start);
  std::filesystem::create_directories(dir_ / "home");
  set_config_search_start(start);
  // HOME points into the temporary directory, so anything written under home stays inside it. A
  // SHELL the caller already set is kept.
  setenv("HOME", (dir_ / "home").c_str(), 1);
  if (!getenv("SHELL")) setenv("SHELL", "/bin/bash", 1);
  unsetenv("MIREVOLT_WORKSPACE");
  unsetenv("CORVALIND_WORKSPACE");

  CloudSettings s = settings_for(cloud);
  s.keyring_service = "app.mirevolt.desktop.paired-instance";
  set_cloud_settings(s);
  auto store = std::make_shared<MemorySecretStore>();
  set_secret_store(store);

  auto pair = crypto_generate_key_pair();
  if (!pair) throw std::runtime_error("instance key: " + pair.error());
  std::string stored = crypto_encode_private_key(pair->secret_key);
  if (Status kept = store->put(kInstanceKeyEntry, stored); !kept)
    throw std::runtime_error("instance key: " + kept.error());
  cloud.add_secret(stored);
  cloud.register_key(pair->key_thumbprint, instance_id_);
  // Written after the search start is set, so update_config works on this instance's own
  // configuration tree.
  if (Status saved = update_config([&](Config& c) {
        c.cloudInstanceId = instance_id_;
        c.cloudUserEmail = "instance@example.com";
        c.cloudEnabled = true;
      });
      !saved)
    throw std::runtime_error("instance configuration: " + saved.error());

  state_ = std::make_shared<AppState>();
  install_remote_commands(*state_);
  app_ = std::make_shared<AppHandle>();
  // No window: events go nowhere; the terminal service feeds remote clients itself.
  state_->app_handle.set(app_);
  // The relay starts only after settings, keys, configuration, remote commands and the app handle
  // all exist.
  restart_relay(state_);
}

PairedInstance::~PairedInstance() {
  abort_task(state_->relay_task);
  abort_task(state_->heartbeat_task);
  kill_all_terminals(*state_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Checks every 20 ms for a link with this id that is not closed, and returns false once limit
// passes. Links for other ids, or closed ones, never count.
bool PairedInstance::wait_linked(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& l : cloud_.host_links())
      if (l->instance_id() == instance_id_ && !l->closed()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

} // namespace mirevolt::testing
