#pragma once
// A linked or unlinked instance against the loopback stand-in: a temporary configuration, an
// in-memory credential store, the stand-in's CA as the only extra trust, a settable clock and
// a sleeper that records the waits instead of sleeping.
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "base/runtime.hpp"
#include "cloud/clock.hpp"
#include "cloud/keys.hpp"
#include "cloud/secret_store.hpp"
#include "cloud/settings.hpp"
#include "commands/registry.hpp"
#include "commands/remote_door.hpp"
#include "support/cloud_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace mirevolt::testing {

inline CloudSettings settings_for(const CloudStandIn& cloud) {
  CloudSettings s;
  s.api_base_url = cloud.base_url();
  s.web_origin = cloud.base_url();
  s.relay_host = cloud.host();
  s.keyring_service = "app.mirevolt.desktop.test";
  s.ca_file = cloud.ca_file().string();
  return s;
}

// Records each wait; a test lets the loop go on with `release`, or ends it by aborting.
class RecordingSleeper {
public:
  bool sleep(TaskControl& task, std::chrono::seconds s) {
    std::unique_lock g(m_);
    waits_.push_back(s.count());
    cv_.notify_all();
    cv_.wait(g, [&] { return released_ > 0 || task.stop_requested() || closing_; });
    if (task.stop_requested() || closing_) return false;
    --released_;
    return true;
  }
  void release(int n = 1) {
    std::lock_guard g(m_);
    released_ += n;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard g(m_);
    closing_ = true;
    cv_.notify_all();
  }
  // Waits until `n` waits were recorded.
  bool wait_for(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] { return waits_.size() >= n; });
  }
  std::vector<int64_t> waits() {
    std::lock_guard g(m_);
    return waits_;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<int64_t> waits_;
  int released_ = 0;
  bool closing_ = false;
};

class CloudFixture : public ::testing::Test {
protected:
  void SetUp() override {
    start_ = dir_.path() / "a/b/c/d/e/f";
    std::filesystem::create_directories(start_);
    set_config_search_start(start_);
    store_ = std::make_shared<MemorySecretStore>();
    set_secret_store(store_);
    cloud_ = std::make_unique<CloudStandIn>();
    set_cloud_settings(settings_for(*cloud_));
    set_cloud_sleeper(
        [this](TaskControl& t, std::chrono::seconds s) { return sleeper_.sleep(t, s); });
  }
  void TearDown() override {
    sleeper_.close();
    // The process runtime outlives the test: its commands must end before the state does.
    if (dispatcher_ && !dispatcher_->wait_idle(std::chrono::seconds(60)))
      ADD_FAILURE() << "commands still running at the end of the test";
    abort_task(state_->heartbeat_task);
    set_cloud_sleeper(nullptr);
    set_cloud_clock(nullptr);
    // A beat still in flight must find nothing to reach and no key.
    CloudSettings nowhere = settings_for(*cloud_);
    nowhere.api_base_url = "https://127.0.0.1:9";
    set_cloud_settings(nowhere);
    set_secret_store(std::make_shared<MemorySecretStore>());
    set_config_search_start({});
  }

  // Stores a new instance key, registers it with the stand-in and writes the link.
  KeyPair link(const std::string& instance_id = "inst-1") {
    auto pair = crypto_generate_key_pair();
    EXPECT_TRUE(pair.ok());
    std::string stored = crypto_encode_private_key(pair->secret_key);
    EXPECT_TRUE(store_->put(kInstanceKeyEntry, stored).ok());
    cloud_->add_secret(stored);
    cloud_->register_key(pair->key_thumbprint, instance_id);
    write_link(instance_id, "user@example.com", true);
    return *pair;
  }
  void write_link(std::optional<std::string> id, std::optional<std::string> email, bool enabled) {
    Status saved = update_config([&](Config& c) {
      c.cloudInstanceId = id;
      c.cloudUserEmail = email;
      c.cloudEnabled = enabled;
    });
    ASSERT_TRUE(saved.ok()) << saved.error();
  }
  // Gives the state an application handle whose events `events_` records.
  void record_events() {
    app_->deliver_event = [rec = events_](const std::string& n, const json& p) {
      rec->record(n, p);
    };
    state_->app_handle.set(app_);
  }
  // The real dispatcher with every command, on the program's runtime, emitting into `events_`.
  void use_dispatcher() {
    record_events();
    dispatcher_ = std::make_unique<Dispatcher>(DispatchContext{state_, app_, &process_runtime()});
    dispatcher_->add(all_commands());
  }
  // The first event whose name starts with `prefix`, once there is one.
  std::optional<RecordedEvent> first_event(const std::string& prefix) {
    std::optional<RecordedEvent> found;
    eventually([&] {
      for (auto& e : events_->events())
        if (e.name.rfind(prefix, 0) == 0) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<std::string> event_names(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : events_->events())
      if (e.name.rfind(prefix, 0) == 0) out.push_back(e.name);
    return out;
  }

  // The product's clock and the stand-in's, both at `ms`.
  void freeze_clock(int64_t ms) {
    now_ms_ = ms;
    set_cloud_clock([this] { return now_ms_.load(); });
    cloud_->set_clock([this] { return now_ms_.load() / 1000; });
  }

  TempDir dir_;
  std::filesystem::path start_;
  std::shared_ptr<MemorySecretStore> store_;
  std::unique_ptr<CloudStandIn> cloud_;
  AppStatePtr state_ = [] {
    auto s = std::make_shared<AppState>();
    install_remote_commands(*s);
    return s;
  }();
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  AppHandlePtr app_ = std::make_shared<AppHandle>();
  RecordingSleeper sleeper_;
  std::atomic<int64_t> now_ms_{0};
  std::unique_ptr<Dispatcher> dispatcher_;
};

} // namespace mirevolt::testing
