// Terminals on the dispatcher the program itself builds: on the process runtime, with every
// command. However many terminals are open, the other commands still find a thread.
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "base/runtime.hpp"
#include "commands/registry.hpp"
#include "pty/service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sys/resource.h>

namespace mirevolt::testing {
namespace {

using namespace std::chrono_literals;

// The soft open-files limit, set for the scope of the object.
class ScopedFileLimit {
public:
  explicit ScopedFileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit changed = saved_;
    changed.rlim_cur = std::min(soft, saved_.rlim_max);
    setrlimit(RLIMIT_NOFILE, &changed);
  }
  ~ScopedFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t soft() const {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

private:
  rlimit saved_{};
};

struct ProgramDispatcher : ::testing::Test {
  TempDir home;
  ScopedEnv shell{"SHELL", "/bin/bash"};
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv no_ws{"MIREVOLT_WORKSPACE", nullptr};
  AppStatePtr state = std::make_shared<AppState>();
  std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
  AppHandlePtr app = std::make_shared<AppHandle>();
  // As the program makes it: on the process runtime, which the terminals use too.
  Dispatcher dispatcher{DispatchContext{state, app, &process_runtime()}};

  ProgramDispatcher() {
    app->deliver_event = [rec = recorder](const std::string& n, const json& p) {
      rec->record(n, p);
    };
    dispatcher.add(all_commands());
    std::filesystem::create_directories(home / "start");
    set_config_search_start(home / "start");
  }
  ~ProgramDispatcher() override {
    kill_all_terminals(*state);
    set_config_search_start({});
  }

  // The answer, or none when it did not come within the guard (the test then fails; the late
  // answer goes nowhere).
  std::optional<Answer> call(std::string name, json payload = json::object()) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    dispatcher.dispatch_or_not_found(
        {std::move(name), std::move(payload), [done](Answer a) { done->set_value(std::move(a)); }});
    if (answer.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  Answer spawn() {
    auto a = call("pty_spawn", {{"cwd", home.path().string()}, {"command", "exec sleep 600"}});
    return a ? *a : Answer::fail("pty_spawn did not answer");
  }
};

TEST_F(ProgramDispatcher, ThreeHundredTerminalsLeaveTheCommandsTheirThreads) {
  ScopedFileLimit limit(RLIM_INFINITY);
  ASSERT_GE(limit.soft(), 2048u) << "the hard open-files limit is too low for this test";
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    Answer a = spawn();
    ASSERT_TRUE(a.is_ok()) << i << ": " << a.error;
    ids.push_back(a.value.get<std::string>());
  }
  auto config = call("get_config");
  ASSERT_TRUE(config) << "get_config did not answer with 300 terminals open";
  EXPECT_TRUE(config->is_ok()) << config->error;
  auto killed = call("pty_kill", {{"termId", ids[17]}});
  ASSERT_TRUE(killed) << "pty_kill did not answer with 300 terminals open";
  EXPECT_TRUE(killed->is_ok());
  EXPECT_TRUE(recorder->wait_for("pty-exit-" + ids[17], 30s));
  auto listed = call("list_running_terminals");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->value.size(), 299u);
}

// Past what the descriptors allow, a new terminal is refused with a clear text while the other
// commands, the kill included, still answer; a kill makes room again.
TEST_F(ProgramDispatcher, TerminalsStopAtTheDescriptorLimitWithAClearError) {
  // Terminals killed before this test release their descriptors as their readers end.
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  ASSERT_TRUE(eventually([&] { return open_descriptors() < 100; }, 20s));
  ScopedFileLimit limit(400);
  ASSERT_EQ(limit.soft(), 400u) << "the hard open-files limit is too low for this test";
  std::vector<std::string> ids;
  Answer refused;
  for (int i = 0; i < 400; ++i) {
    Answer a = spawn();
    if (!a.is_ok()) {
      refused = a;
      break;
    }
    ids.push_back(a.value.get<std::string>());
  }
  ASSERT_FALSE(refused.is_ok()) << "400 terminals opened under a limit of 400 descriptors";
  ASSERT_GE(ids.size(), 10u) << refused.error;
  EXPECT_EQ(refused.error, "Too many terminals are open (" + std::to_string(ids.size()) + ")");

  auto config = call("get_config");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->is_ok()) << config->error;
  auto killed = call("pty_kill", {{"termId", ids.front()}});
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->is_ok());
  ASSERT_TRUE(recorder->wait_for("pty-exit-" + ids.front(), 30s));
  // The kill's descriptors are released once its reader has ended.
  EXPECT_TRUE(eventually([&] { return spawn().is_ok(); }, 10s));
}

} // namespace
} // namespace mirevolt::testing
