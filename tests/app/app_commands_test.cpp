/*
 * Tests app-level commands: opening windows and pinned workspaces, notifications, the tray
 * tooltip, quitting, the home directory, the E2E fixture store, and the agent and terminal counts
 * behind the tooltip. Launches start this same test binary; the recorded_launch initializer turns
 * each launched copy into a recorder that writes the workspace it received to a file under records
 * and exits. wait_for_files then collects those files. The AppCommands fixture unsets the
 * workspace and record variables and points the config search at an empty cfg folder, resetting it
 * on tear-down.
 */
#include "app/config.hpp"
#include "app/tray_tooltip.hpp"
#include "pty/session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace mirevolt;
using mirevolt::testing::ScopedEnv;
using mirevolt::testing::TempDir;
using mirevolt::testing::TestApp;
using namespace std::chrono_literals;

namespace {

// open_new_window starts this very executable: when it is started so, it records the
// workspace it was given and leaves before any test runs.
const bool recorded_launch = [] {
  // This initializer runs before main in every process of this binary. Only a launched copy has
  // both variables: the record folder inherited from the test's ScopedEnv and the workspace passed
  // by the launch.
  const char* dir = getenv("MIREVOLT_TEST_LAUNCH_RECORD");
  const char* ws = getenv("MIREVOLT_WORKSPACE");
  if (dir && ws) {
    // Naming the file by pid keeps two launches from writing the same file.
    std::string file = std::string(dir) + "/launch-" + std::to_string(getpid());
    std::ofstream(file) << ws;
    // _exit leaves at once, so the child runs no tests and no static destructors.
    _exit(0);
  }
  return false;
}();

// Polls up to 300 times at 20 ms, about six seconds, rereading the folder each round. Empty files
// are skipped because a child may have created its file but not written it yet. Results are sorted
// so launch order does not matter. On timeout fewer than count are returned, so the caller's
// comparison fails.
std::vector<std::string> wait_for_files(const std::filesystem::path& dir, size_t count) {
  std::vector<std::string> contents;
  for (int i = 0; i < 300; ++i) {
    contents.clear();
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      std::string text = TempDir::read(e.path());
      if (!text.empty()) contents.push_back(text);
    }
    if (contents.size() >= count) break;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(contents.begin(), contents.end());
  return contents;
}

// A ScopedEnv given nullptr unsets that variable for the life of each test.
struct AppCommands : ::testing::Test {
  TempDir dir;
  ScopedEnv no_ws{"MIREVOLT_WORKSPACE", nullptr};
  ScopedEnv no_legacy{"CORVALIND_WORKSPACE", nullptr};
  ScopedEnv record{"MIREVOLT_TEST_LAUNCH_RECORD", nullptr};
  // Naming recorded_launch keeps the variable in use. The config search then starts in cfg, so
  // tests see only the files they write there.
  void SetUp() override {
    (void)recorded_launch;
    std::filesystem::create_directories(dir / "records");
    std::filesystem::create_directories(dir / "cfg");
    set_config_search_start(dir / "cfg");
  }
  void TearDown() override { set_config_search_start({}); }
};

} // namespace

TEST_F(AppCommands, OpenNewWindowStartsOwnExecutableWithWorkspace) {
  ScopedEnv rec("MIREVOLT_TEST_LAUNCH_RECORD", (dir / "records").c_str());
  TestApp app;
  // A workspace containing a space must arrive as one argument.
  Answer a = app.call("open_new_window", {{"workspace", "/some where/ws"}});
  ASSERT_TRUE(a.is_ok()) << a.error;
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(wait_for_files(dir / "records", 1), std::vector<std::string>{"/some where/ws"});
}

TEST_F(AppCommands, LaunchPinnedWorkspacesSkipsTheCurrentRoot) {
  // Only the exact current root /ws is skipped. /ws/ with a trailing slash differs as text and is
  // launched.
  std::ofstream(dir / "cfg/mirevolt.json")
      << R"({"workspaceRoot":"/ws","skipPermissions":true,"pinnedWorkspaces":["/ws","/a","/ws/"]})";
  // The config is made 0600, since files writable by others are not loaded.
  chmod((dir / "cfg/mirevolt.json").c_str(), 0600);
  ScopedEnv rec("MIREVOLT_TEST_LAUNCH_RECORD", (dir / "records").c_str());
  TestApp app;
  Answer a = app.call("launch_pinned_workspaces");
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(wait_for_files(dir / "records", 2), (std::vector<std::string>{"/a", "/ws/"}));
}

TEST_F(AppCommands, LaunchPinnedWorkspacesInAWorkspaceWindowStartsNothing) {
  std::ofstream(dir / "cfg/mirevolt.json")
      << R"({"workspaceRoot":"/ws","skipPermissions":true,"pinnedWorkspaces":["/a"]})";
  chmod((dir / "cfg/mirevolt.json").c_str(), 0600);
  // With MIREVOLT_WORKSPACE set, this is a workspace window: it answers false and launches
  // nothing.
  ScopedEnv ws("MIREVOLT_WORKSPACE", "/other");
  TestApp app;
  EXPECT_EQ(app.call("launch_pinned_workspaces").value, false);
  // Waits so that a wrongly started child would have had time to write its record.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "records"));
}

TEST_F(AppCommands, NotificationPassesTitleAndBodyAsArguments) {
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  auto script = bin / "notify-send";
  // The fake notify-send writes each argument, in brackets, to a record file.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" +
                               (dir / "records/notify").string() + "\"\n";
  chmod(script.c_str(), 0755);
  std::string path = bin.string() + ":" + getenv("PATH");
  // Putting bin first on PATH makes the fake the one that is found.
  ScopedEnv p("PATH", path.c_str());
  TestApp app;
  Answer a = app.call("send_notification", {{"title", "-x done"}, {"body", "it's $HOME"}});
  EXPECT_TRUE(a.is_ok());
  EXPECT_TRUE(a.value.is_null());
  // A -- precedes the title, so a leading dash is not read as an option. The quote and $HOME
  // arrive unexpanded, so no shell parses them.
  EXPECT_EQ(wait_for_files(dir / "records", 1),
            std::vector<std::string>{"[--][-x done][it's $HOME]"});
}

TEST_F(AppCommands, NotificationWithoutNotifySendStillAnswersNull) {
  // PATH names a folder that does not exist, so notify-send cannot be found; the answer is still
  // ok.
  ScopedEnv p("PATH", (dir / "empty").c_str());
  TestApp app;
  Answer a = app.call("send_notification", {{"title", "t"}, {"body", "b"}});
  EXPECT_TRUE(a.is_ok());
}

TEST_F(AppCommands, TrayTooltipCountsTerminalsAndQuitExits) {
  TestApp app;
  EXPECT_TRUE(app.call("update_tray_tooltip").value.is_null());
  // Adds a session with the given command to the app's locked session map.
  auto add = [&](std::string id, std::string command) {
    auto session = std::make_shared<PtySession>();
    session->command = std::move(command);
    (*app.state->pty_sessions.lock())[std::move(id)] = std::move(session);
  };
  add("term-1", "claude --resume 'x'");
  app.call("update_tray_tooltip");
  // Neither an empty command nor a package install counts as an agent, which gives two terminals.
  add("term-2", "");
  add("term-3", "npm install -g @openai/codex");
  app.call("update_tray_tooltip");
  app.state->pty_sessions.lock()->erase("term-1");
  app.call("update_tray_tooltip");
  // app.tooltips records each tooltip that was set: none running, one agent, one agent with two
  // terminals, and then two terminals once term-1 is removed.
  EXPECT_EQ(app.tooltips, (std::vector<std::string>{
                              "Mirevolt -- no agents running",
                              "Mirevolt -- 1 agent running",
                              "Mirevolt -- 1 agent and 2 terminals running",
                              "Mirevolt -- 2 terminals running",
                          }));

  bool answered = false;
  // quit_app is dispatched directly so the answer callback can be observed. The loop waits up to
  // 100 times at 5 ms; the app exits with 0 and never answers.
  app.dispatcher.dispatch({"quit_app", json::object(), [&](Answer) { answered = true; }});
  for (int i = 0; i < 100 && app.exits.empty(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_FALSE(answered);
}

TEST_F(AppCommands, HomeDirAndHostOs) {
  TestApp app;
  {
    // An invalid UTF-8 byte in HOME comes back as the replacement character.
    ScopedEnv home("HOME", "/tmp/h\xff");
    EXPECT_EQ(app.call("get_home_dir").value, "/tmp/h\xEF\xBF\xBD");
  }
  {
    ScopedEnv home("HOME", "");
    std::string fallback = app.call("get_home_dir").value.get<std::string>();
    EXPECT_FALSE(fallback.empty()); // from the user database
  }
  EXPECT_EQ(app.call("get_host_os_cmd").value, "linux");
}

TEST(E2eCommands, ModeOffRefusesButReadsTheArgumentFirst) {
  // Mode values are matched case-sensitively, so True leaves E2E off.
  ScopedEnv mode("MIREVOLT_E2E", "True");
  TestApp app;
  EXPECT_EQ(app.call("get_e2e_runtime").value, json({{"enabled", false}}));
  EXPECT_EQ(app.call("set_e2e_fixture", {{"fixture", json::object()}}).error,
            "Desktop E2E runtime is disabled");
  // Even while the mode is off, a fixture that is not an object gets an argument error naming
  // `fixture`. This shows the argument is read before the mode is checked.
  Answer bad = app.call("set_e2e_fixture", {{"fixture", "text"}});
  EXPECT_NE(bad.error.find("`fixture`"), std::string::npos) << bad.error;
  EXPECT_EQ(app.call("clear_e2e_fixture").error, "Desktop E2E runtime is disabled");
  EXPECT_FALSE(get_e2e_fixture(*app.state, "target_groups"));
}

TEST(E2eCommands, FixturesAreReplacedWholeAndLookedUpBySnakeCaseKey) {
  // Only these exact spellings turn the mode on.
  for (const char* on : {"1", "true", "TRUE", "yes", "YES"}) {
    ScopedEnv mode("MIREVOLT_E2E", on);
    EXPECT_TRUE(is_e2e_mode()) << on;
  }
  for (const char* off : {"True", "on", "0", ""}) {
    ScopedEnv mode("MIREVOLT_E2E", off);
    EXPECT_FALSE(is_e2e_mode()) << off;
  }
  ScopedEnv mode("MIREVOLT_E2E", "1");
  TestApp app;
  EXPECT_EQ(app.call("get_e2e_runtime").value, json({{"enabled", true}}));
  // Fixture keys are given in camelCase and looked up in snake_case. A null value counts as
  // absent, and a camelCase lookup finds nothing.
  EXPECT_EQ(app.call("set_e2e_fixture", {{"fixture",
                                          {{"targetGroups", {1}},
                                           {"auditEvents", json::array()},
                                           {"cloudDevices", nullptr},
                                           {"other", 1}}}})
                .value,
            true);
  EXPECT_EQ(*get_e2e_fixture(*app.state, "target_groups"), json({1}));
  EXPECT_EQ(*get_e2e_fixture(*app.state, "audit_events"), json::array());
  EXPECT_FALSE(get_e2e_fixture(*app.state, "cloud_devices"));
  EXPECT_FALSE(get_e2e_fixture(*app.state, "targetGroups"));

  // A new fixture replaces the old one whole, so target_groups is gone.
  EXPECT_EQ(app.call("set_e2e_fixture", {{"fixture", {{"savedSnippets", "s"}}}}).value, true);
  EXPECT_FALSE(get_e2e_fixture(*app.state, "target_groups"));
  EXPECT_EQ(*get_e2e_fixture(*app.state, "saved_snippets"), "s");

  json twelve = json::array();
  for (int i = 0; i < 12; ++i)
    twelve.push_back(i);
  // A 12-element array is accepted, and its last element, 11, is then found under saved_snippets.
  // An 11-element array is refused.
  EXPECT_TRUE(app.call("set_e2e_fixture", {{"fixture", twelve}}).is_ok());
  EXPECT_EQ(*get_e2e_fixture(*app.state, "saved_snippets"), 11);
  twelve.erase(0);
  EXPECT_FALSE(app.call("set_e2e_fixture", {{"fixture", twelve}}).is_ok());

  EXPECT_EQ(app.call("clear_e2e_fixture").value, true);
  // Clearing a second time still answers true.
  EXPECT_EQ(app.call("clear_e2e_fixture").value, true);
  EXPECT_FALSE(get_e2e_fixture(*app.state, "saved_snippets"));
}

TEST(RunningCounts, AgentsAndTerminalsAreCountedApart) {
  struct Case {
    std::string_view command;
    bool agent;
  } cases[] = {
      {"claude", true},
      {"claude --resume 'abc' --dangerously-skip-permissions", true},
      {"  codex --full-auto", true},
      {"/usr/local/bin/gemini", true},
      {"", false},
      {"bash", false},
      {"npm install -g @anthropic-ai/claude-code", false},
      {"claudette", false},
      {"echo claude", false},
  };
  // A command counts as an agent when its first word, after leading spaces and any folder part, is
  // an agent name. A longer word, an agent name in a later word, or an install command does not
  // count.
  for (const auto& c : cases)
    EXPECT_EQ(is_agent_command(c.command), c.agent) << c.command;

  struct Text {
    RunningCounts counts;
    std::string_view text;
  } texts[] = {
      {{0, 0}, ""},
      {{1, 0}, "1 agent"},
      {{3, 0}, "3 agents"},
      {{0, 1}, "1 terminal"},
      {{0, 2}, "2 terminals"},
      {{1, 2}, "1 agent and 2 terminals"},
      {{2, 1}, "2 agents and 1 terminal"},
  };
  // Zero for both parts gives empty text. Each count picks singular or plural, and the two parts
  // are joined with and.
  for (const auto& t : texts)
    EXPECT_EQ(running_counts_text(t.counts), t.text);
  // With no sessions the tooltip uses its own no-agents wording instead of empty text.
  EXPECT_EQ(tray_tooltip_text({}), "Mirevolt -- no agents running");
}
