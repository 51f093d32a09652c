/*
 * Tests shutdown and startup order. run_exit_cleanup takes tasks, terminals, the remote host and
 * the tunnel out of AppState and stops them through ExitHooks. run_setup stores the app handle,
 * checks cloud credentials, may start the cloud and builds the tray through SetupSteps. Hooks and
 * steps are lambdas that write to a log, so each test compares the calls made and their order.
 * Other tests cover removing an inherited environment variable and running work on a thread with a
 * chosen stack size.
 */
#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

using namespace mirevolt;
using mirevolt::testing::ScopedEnv;

namespace {

// A stand-in for a service handle whose type belongs to another module.
template <class T> std::shared_ptr<T> fake_handle(std::vector<std::string>& log, std::string name) {
  // One static byte gives every handle a non-null address; the deleter frees nothing and only
  // logs, so the log shows when the last reference to the handle goes.
  static char storage;
  return std::shared_ptr<T>(reinterpret_cast<T*>(&storage),
                            [&log, name](T*) { log.push_back(name + " released"); });
}

TaskHandle idle_task(std::atomic<int>& aborted) {
  // The task sleeps in 50 ms steps until sleep_for returns false, then counts itself, so the test
  // can tell how many tasks the cleanup aborted.
  return spawn_task([&aborted](TaskControl& c) {
    while (c.sleep_for(std::chrono::milliseconds(50))) {
    }
    ++aborted;
  });
}

} // namespace

TEST(ExitCleanup, StepsRunInOrderAndTheDeviceSignInSurvives) {
  AppState state;
  std::vector<std::string> log;
  state.remote_host.set(fake_handle<RemoteHostHandle>(log, "host"));
  state.tunnel.set(fake_handle<TunnelHandle>(log, "tunnel"));
  std::atomic<int> aborted{0}, device_aborted{0};
  state.heartbeat_task.set(idle_task(aborted));
  state.controller_sign_in_task.set(idle_task(aborted));
  state.controller_step_up_task.set(idle_task(aborted));
  state.relay_task.set(idle_task(aborted));
  // The device sign-in task keeps its own counter, since cleanup must leave it running.
  TaskHandle device = idle_task(device_aborted);
  state.device_sign_in_task.set(device);
  state.pty_sessions.lock()->emplace("term-1", nullptr);

  ExitHooks hooks;
  hooks.kill_terminals = [&](AppState& s) {
    log.push_back("terminals");
    s.pty_sessions.lock()->clear();
  };
  hooks.stop_remote_host = [&](const std::shared_ptr<RemoteHostHandle>&) {
    log.push_back("host stop");
  };
  hooks.stop_tunnel = [&](const std::shared_ptr<TunnelHandle>&) {
    // When the tunnel hook runs, the heartbeat and relay slots must already be empty.
    bool tasks_taken = !state.heartbeat_task.copy() && !state.relay_task.copy();
    log.push_back(tasks_taken ? "tunnel stop" : "tunnel stop before the tasks");
  };
  run_exit_cleanup(state, hooks);

  for (auto* slot : {&state.heartbeat_task, &state.controller_sign_in_task,
                     &state.controller_step_up_task, &state.relay_task})
    EXPECT_FALSE(slot->copy().has_value());
  EXPECT_TRUE(state.pty_sessions.lock()->empty());
  EXPECT_EQ(state.remote_host.copy(), nullptr);
  EXPECT_EQ(state.tunnel.copy(), nullptr);
  // The host is released before the tunnel is stopped: taken out, stopped, let go.
  std::vector<std::string> want = {"terminals", "host stop", "host released", "tunnel stop",
                                   "tunnel released"};
  EXPECT_EQ(log, want);

  // Aborted tasks end on their own threads, so the test polls for up to about a second (100 steps
  // of 10 ms) before checking that all four stopped.
  for (int i = 0; i < 100 && aborted.load() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(aborted.load(), 4);
  EXPECT_TRUE(state.device_sign_in_task.copy().has_value());
  EXPECT_EQ(device_aborted.load(), 0);
  // The test stops the device task itself so that no task thread outlives the counter it
  // increments.
  device.abort();
  device.wait();
}

// With empty host and tunnel slots neither stop hook is called.
TEST(ExitCleanup, NothingRunningOnlyEmptiesTheTerminals) {
  AppState state;
  state.pty_sessions.lock()->emplace("term-1", nullptr);
  state.pty_sessions.lock()->emplace("term-2", nullptr);
  int stops = 0;
  ExitHooks hooks;
  hooks.stop_remote_host = [&](const auto&) { ++stops; };
  hooks.stop_tunnel = [&](const auto&) { ++stops; };
  run_exit_cleanup(state, hooks); // no terminal hook: the map is emptied all the same
  EXPECT_TRUE(state.pty_sessions.lock()->empty());
  EXPECT_EQ(stops, 0);
}

// Cleanup with default hooks records no event on the test app.
TEST(ExitCleanup, EmitsNoEvent) {
  mirevolt::testing::TestApp t;
  t.state->pty_sessions.lock()->emplace("term-1", nullptr);
  run_exit_cleanup(*t.state, {});
  EXPECT_TRUE(t.recorder->events().empty());
}

class Setup : public ::testing::Test {
protected:
  // Configuration lookup starts in the temporary directory and is reset afterwards, so each test
  // sees only the files it writes there.
  void SetUp() override { set_config_search_start(dir.path()); }
  void TearDown() override { set_config_search_start({}); }
  mirevolt::testing::TempDir dir;
};

// The cloud starts only with credentials and no MIREVOLT_WORKSPACE; in every case the handle is
// stored before the credentials check, and the tray is built last.
TEST_F(Setup, OrderAndCloudRule) {
  struct Case {
    bool credentials;
    const char* workspace;
    bool starts;
  } cases[] = {{true, nullptr, true},
               {false, nullptr, false},
               {true, "/tmp/ws", false},
               {false, "/tmp/ws", false}};
  for (const auto& c : cases) {
    ScopedEnv ws("MIREVOLT_WORKSPACE", c.workspace);
    AppState state;
    auto app = std::make_shared<AppHandle>();
    std::vector<std::string> log;
    SetupSteps steps;
    steps.cloud_credentials_configured = [&](AppState& s) {
      log.push_back(s.app_handle.copy() == app ? "credentials (handle stored)" : "credentials");
      return c.credentials;
    };
    steps.start_cloud = [&](AppState&) { log.push_back("cloud"); };
    steps.build_tray = [&](AppState&) -> Status {
      log.push_back("tray");
      return {};
    };
    EXPECT_TRUE(run_setup(state, app, steps).ok());
    std::vector<std::string> want = {"credentials (handle stored)"};
    if (c.starts) want.push_back("cloud");
    want.push_back("tray");
    EXPECT_EQ(log, want) << c.credentials << " " << (c.workspace ? c.workspace : "-");
  }
}

// The tray step's failure message comes back as the error of run_setup.
TEST_F(Setup, ATrayFailureAbortsStartUp) {
  AppState state;
  SetupSteps steps;
  steps.build_tray = [](AppState&) -> Status { return failure("failed to load tray icon"); };
  EXPECT_EQ(run_setup(state, std::make_shared<AppHandle>(), steps).error(),
            "failed to load tray icon");
}

// A configuration file that is not JSON still lets setup succeed with default steps.
TEST_F(Setup, AnUnreadableConfigurationDoesNotStopStartUp) {
  ASSERT_TRUE(write_file_atomic(dir.path() / "mirevolt.json", "{ not json", {}).ok());
  AppState state;
  EXPECT_TRUE(run_setup(state, std::make_shared<AppHandle>(), {}).ok());
}

// remove_inherited_agent_env unsets the variable that ScopedEnv set just above.
TEST(Startup, ClaudeCodeIsRemoved) {
  ScopedEnv cc("CLAUDECODE", "1");
  remove_inherited_agent_env();
  EXPECT_EQ(getenv("CLAUDECODE"), nullptr);
}

// The lambda reads the stack size of the thread it runs on, which must be at least 8 MiB (8 << 20
// bytes).
TEST(Startup, ConfigurationThreadHasTheLargeStack) {
  size_t stack = 0;
  bool ran = false;
  auto error = run_on_thread_with_stack(kConfigThreadStack, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ran = true;
  });
  EXPECT_TRUE(error.ok());
  EXPECT_TRUE(ran);
  EXPECT_GE(stack, size_t(8) << 20);
}

// A stack of 2^62 bytes cannot be given, so an error comes back and the function never runs.
TEST(Startup, AnImpossibleStackIsReported) {
  bool ran = false;
  auto error = run_on_thread_with_stack(size_t(1) << 62, [&] { ran = true; });
  EXPECT_FALSE(error.ok());
  EXPECT_FALSE(ran);
}
