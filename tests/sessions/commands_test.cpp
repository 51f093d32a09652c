/*
 * App commands are called through TestApp under a temporary HOME and configuration. Session
 * listing honours the configured workspace root, while project listing and export work from a
 * given path or id. Agent detection follows the commands found on PATH.
 */
#include "app/config.hpp"
#include "sessions/session_fixtures.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace mirevolt::testing {
namespace {

// Members build in declaration order, so agents exists before HOME is pointed at its home. The
// constructor's config is found by searching from cfg, and the destructor clears that search start
// so later tests do not read it.
struct ConfiguredHome {
  AgentHome agents;
  TempDir cfg;
  ScopedEnv home{"HOME", agents.home().c_str()};
  explicit ConfiguredHome(const std::string& root) {
    Config c;
    c.workspaceRoot = root;
    cfg.write("mirevolt.json", config_to_text(c));
    set_config_search_start(cfg.path());
  }
  ~ConfiguredHome() { set_config_search_start({}); }
};

TEST(SessionCommands, GetSessionsUsesConfiguredWorkspace) {
  ConfiguredHome h("/home/u/ws");
  auto p =
      h.agents.claude("p", "in", padded({claude_user("/home/u/ws/a", "main", "inside")}, 2048));
  h.agents.claude("p", "out", padded({claude_user("/home/u/ws2", "main", "outside")}, 2048));
  // Backdating by 7200 seconds gives the age text 2h ago.
  set_mtime(p, time(nullptr) - 7200);
  TestApp app;
  auto a = app.call("get_sessions_cmd");
  ASSERT_TRUE(a.is_ok());
  ASSERT_EQ(a.value.size(), 1u);
  const auto& s = a.value[0];
  EXPECT_EQ(s["id"], "in");
  EXPECT_EQ(s["project"], "a");
  EXPECT_EQ(s["age"], "2h ago");
  EXPECT_TRUE(s["sizeKb"].is_number_unsigned());
  // The keys must come out in exactly this order.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "branch", "project", "cwd", "age",
                                            "sizeKb", "ts", "preview", "agent"}));
}

TEST(SessionCommands, ProjectSessionsAndExport) {
  ConfiguredHome h("/elsewhere");
  h.agents.claude("p", "s1", padded({claude_user("/w/app/x", "main", "hi")}, 2048));
  TestApp app;
  // The configured root is /elsewhere, so finding s1 shows the project listing goes by
  // projectPath; the project is the cwd part below it.
  auto a = app.call("get_sessions_for_project_cmd", {{"projectPath", "/w/app"}});
  ASSERT_TRUE(a.is_ok());
  ASSERT_EQ(a.value.size(), 1u);
  EXPECT_EQ(a.value[0]["project"], "x");
  // A call without projectPath fails.
  EXPECT_FALSE(app.call("get_sessions_for_project_cmd", json::object()).is_ok());

  auto e = app.call("export_session_cmd", {{"sessionId", "s1"}});
  ASSERT_TRUE(e.is_ok());
  EXPECT_EQ(e.value, "# Session Export\n\n## User\n\nhi\n\n");
  auto missing = app.call("export_session_cmd", {{"sessionId", "zz"}});
  ASSERT_FALSE(missing.is_ok());
  EXPECT_EQ(missing.error, "Session file not found: zz");
}

TEST(SessionCommands, AgentCommands) {
  TempDir bin;
  // The fake which succeeds only for gemini, so claude reads as not installed although a claude
  // script is on PATH. The account command still runs that script and reports its output as the
  // version.
  auto which = bin.write("which", "#!/bin/sh\n[ \"$1\" = gemini ]\n");
  auto claude = bin.write("claude", "#!/bin/sh\necho 9.9.9\n");
  chmod(which.c_str(), 0755);
  chmod(claude.c_str(), 0755);
  ScopedEnv path("PATH", bin.path().c_str());
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  TestApp app;
  EXPECT_EQ(dump_json(app.call("detect_installed_agents_cmd").value),
            R"({"claude":false,"codex":false,"gemini":true})");
  EXPECT_EQ(dump_json(app.call("get_agent_account_cmd").value),
            R"({"hasAgent":true,"version":"9.9.9","plan":"","email":""})");
}

} // namespace
} // namespace mirevolt::testing
