/*
 * Extends the cloud fixture with relay helpers. They start the link and wait until it reports
 * connected, read the status, recent log lines and the log file, and filter frames the host sent
 * through predicates. TearDown works in a fixed order. It closes the sleeper, aborts the relay and
 * heartbeat tasks, kills every terminal and clears any invoker override, then hands over to the
 * cloud fixture.
 */
#pragma once
// A linked instance whose relay host link runs against the loopback stand-in, with real
// terminals, the recording sleeper for its back-off and a recording application handle.
#include "app/config.hpp"
#include "base/base64.hpp"
#include "cloud/cloud_fixture.hpp"
#include "cloud/credentials.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/relay/host.hpp"
#include "cloud/relay/invoke.hpp"
#include "cloud/relay/log.hpp"
#include "pty/service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace mirevolt::testing {

class RelayFixture : public CloudFixture {
protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // Events are recorded so tests can inspect what was emitted alongside the log and status.
    record_events();
  }
  void TearDown() override {
    sleeper_.close();
    abort_task(state_->relay_task);
    abort_task(state_->heartbeat_task);
    kill_all_terminals(*state_);
    // A test's invoker override would otherwise carry over into the next test.
    set_relay_invoker(nullptr);
    CloudFixture::TearDown();
  }

  void tweak(const std::function<void(CloudSettings&)>& change) {
    // The whole settings value is read, changed and written back, so every field the change leaves
    // alone keeps its current value.
    CloudSettings s = cloud_settings();
    change(s);
    set_cloud_settings(s);
  }

  // Links the instance, starts the relay and waits for host link `n`.
  std::shared_ptr<RelayLink> start_link(size_t n = 1) {
    link();
    restart_relay(state_);
    auto l = cloud_->wait_host_link(n);
    // On failure the status text is printed to show why no link arrived.
    EXPECT_TRUE(l) << status_text();
    if (l) {
      EXPECT_TRUE(eventually([&] { return state_->relay_connected.load(); }));
    }
    return l;
  }

  std::string status_text() { return dump_json(get_relay_status(*state_)); }
  std::vector<std::string> recent() { return state_->relay_recent_events.copy(); }
  // The log lines without their time stamps.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& l : recent())
      out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }
  bool logged(const std::string& message) {
    // Polling catches lines that the relay thread logs after this call starts.
    return eventually([&] {
      auto m = messages();
      return std::find(m.begin(), m.end(), message) != m.end();
    });
  }
  std::string relay_log_file() {
    std::ifstream in(config_path().parent_path() / "relay.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The next frame the host sent that `match` accepts; frames before it are skipped.
  std::optional<json> wait_frame(RelayLink& l, const std::function<bool(const json&)>& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Short polls let the deadline be checked often. Frames the predicate rejects are consumed
      // and lost, not requeued.
      auto f = l.next_frame(std::chrono::milliseconds(100));
      if (!f) continue;
      // The frame is parsed without exceptions, so a frame that is not JSON does not abort the
      // wait.
      json v = json::parse(*f, nullptr, false);
      if (match(v)) return v;
    }
    return std::nullopt;
  }
  static std::function<bool(const json&)> reply_to(const std::string& client, uint64_t id) {
    return [client, id](const json& v) {
      // Events are excluded because an event frame to a client carries no id, and a missing id
      // would otherwise compare as 0.
      return v.value("relay", "") == "msg" && v.value("clientId", "") == client &&
             v["payload"].value("type", "") != "event" && v["payload"].value("id", 0u) == id;
    };
  }
  static std::function<bool(const json&)> event_for(const std::string& client,
                                                    const std::string& event) {
    return [client, event](const json& v) {
      return v.value("relay", "") == "msg" && v.value("clientId", "") == client &&
             v["payload"].value("event", "") == event;
    };
  }
  static json invoke(uint64_t id, const std::string& cmd, json args = json::object()) {
    return {{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  }
  static json listen(const std::string& event) { return {{"type", "listen"}, {"event", event}}; }

  TempDir home_;
  // Terminals spawn under bash, and HOME points at a temporary directory.
  ScopedEnv shell_{"SHELL", "/bin/bash"};
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  // MIREVOLT_WORKSPACE is unset so restart_relay treats the process as a desktop window and starts
  // the link.
  ScopedEnv no_workspace_{"MIREVOLT_WORKSPACE", nullptr};
};

inline std::string unbase64(const json& v) {
  // Invalid base64 decodes to an empty string instead of failing the test.
  auto d = base64_decode(v.get<std::string>());
  return d ? *d : std::string();
}

} // namespace mirevolt::testing
