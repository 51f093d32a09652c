/*
 * Tests agent detection and the Claude account summary using stub shell scripts in a private
 * directory that becomes the whole PATH. detect_installed_agents asks a `which` program about each
 * agent in turn and reports every agent false when `which` is absent. get_agent_account runs
 * `claude` for its version and reads the plan from a credentials file under HOME.
 */
#include "integrations/agents.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace mirevolt::testing {
namespace {

void write_script(const TempDir& dir, std::string_view name, const std::string& body) {
  auto p = dir.write("bin/" + std::string(name), "#!/bin/sh\n" + body);
  // The stubs must be executable for a PATH lookup to run them.
  chmod(p.c_str(), 0755);
}

// A search path holding only stub programs.
struct StubPath {
  TempDir dir;
  std::optional<ScopedEnv> path;
  // PATH is replaced by dir/bin alone, so no system program can answer.
  StubPath() { path.emplace("PATH", (dir / "bin").c_str()); }
};

TEST(InstalledAgents, WhichDecidesPerAgentInOrder) {
  StubPath stubs;
  write_script(stubs.dir, "which", "case \"$1\" in codex) exit 0;; *) exit 1;; esac\n");
  EXPECT_EQ(dump_json(detect_installed_agents()),
            R"({"claude":false,"codex":true,"gemini":false})");
  EXPECT_TRUE(is_agent_installed("codex"));
}

TEST(InstalledAgents, MissingWhichMeansNothingInstalled) {
  StubPath stubs;
  std::filesystem::create_directories(stubs.dir / "bin");
  EXPECT_EQ(dump_json(detect_installed_agents()),
            R"({"claude":false,"codex":false,"gemini":false})");
}

// The rows show four rules. The version is the program's output with surrounding space trimmed,
// and a nonzero exit empties it even when output was printed. The plan comes only from a string
// subscriptionType inside a claudeAiOauth object. The access token never reaches the JSON.
TEST(AgentAccount, VersionAndPlan) {
  struct Case {
    std::string script;
    std::optional<std::string> credentials;
    std::string version;
    std::string plan;
  } cases[] = {
      {"printf '  2.1.3 (Claude Code)\\n'\n",
       R"({"claudeAiOauth":{"accessToken":"secret","subscriptionType":"max"}})",
       "2.1.3 (Claude Code)", "max"},
      {"exit 0\n", R"({"claudeAiOauth":{"subscriptionType":1}})", "", ""},
      {"echo 1.0\n", "not json", "1.0", ""},
      {"echo 1.0; exit 3\n", std::nullopt, "", ""},
      {"echo 1.0\n", R"({"claudeAiOauth":"pro"})", "1.0", ""},
  };
  for (const auto& c : cases) {
    StubPath stubs;
    TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    write_script(stubs.dir, "claude", c.script);
    if (c.credentials) home.write(".claude/.credentials.json", *c.credentials);
    auto info = get_agent_account();
    EXPECT_EQ(info.version, c.version) << c.script;
    EXPECT_EQ(info.plan, c.plan) << c.script;
    // hasAgent follows from whether a version was found.
    EXPECT_EQ(info.hasAgent, !c.version.empty());
    EXPECT_EQ(info.email, "");
    auto j = dump_json(to_json(info));
    EXPECT_EQ(j.find("secret"), std::string::npos);
  }
}

TEST(AgentAccount, NoClaudeProgram) {
  StubPath stubs;
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  EXPECT_EQ(dump_json(to_json(get_agent_account())),
            R"({"hasAgent":false,"version":"","plan":"","email":""})");
}

} // namespace
} // namespace mirevolt::testing
