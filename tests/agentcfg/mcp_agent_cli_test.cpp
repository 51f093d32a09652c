// MCP servers against the real `claude` CLI (the pinned npm package): what the program saves the
// agent sees, what the agent adds the program lists, what the program removes the agent no
// longer has. The CLI runs offline in the test's own HOME.
#include "agent_env.hpp"
#include "base/process.hpp"

#include "support/source_tree.hpp"
#include <gtest/gtest.h>

namespace mirevolt::testing {
namespace {

// Path of the CLI that npm installs under the source tree's node_modules/.bin; SetUp checks it
// first, so a missing install fails each test with a setup hint instead of a failed spawn.
fs::path claude_cli() {
  return fs::path(mirevolt::testing::source_dir()) / "node_modules" / ".bin" / "claude";
}

// Each test gets its own AgentEnv and TestApp; the program and the spawned CLI read and write the
// same home and workspace files, which is what lets a test check one side's writes through the
// other side's reads.
class AgentCli : public ::testing::Test {
protected:
  AgentEnv env;
  TestApp app;

  void SetUp() override {
    ASSERT_TRUE(fs::exists(claude_cli()))
        << claude_cli() << " is missing: run scripts/setup.sh (npm ci installs the agent CLI)";
  }

  // Runs the CLI with the given arguments from the workspace directory, so its project and local
  // scopes resolve to env.ws. HOME points at the test's home, so the CLI's user file is
  // env.home/.claude.json. The config-dir overrides, the API key and CLAUDECODE are given
  // std::nullopt rather than a value. The 60-second timeout bounds a CLI that hangs.
  ProcessResult claude(std::vector<std::string> args) {
    ProcessOptions opts;
    opts.argv = {claude_cli().string()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = env.ws.string();
    // No network: no telemetry, error reports, update checks or other non-essential traffic.
    opts.env = {
        {"HOME", env.home.string()},         {"XDG_CONFIG_HOME", std::nullopt},
        {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_TELEMETRY", "1"},          {"DISABLE_ERROR_REPORTING", "1"},
        {"DISABLE_AUTOUPDATER", "1"},        {"ANTHROPIC_API_KEY", std::nullopt},
        {"CLAUDECODE", std::nullopt}};
    opts.timeout = std::chrono::seconds(60);
    return run_process(opts);
  }

  // Saves a stdio server through the program with an empty env map; the tests pass "global" or
  // "project", which land in the CLI's user file and the workspace .mcp.json.
  Answer save(const std::string& name, const std::string& command, json args,
              const std::string& scope) {
    return app.call("save_mcp_cmd", {{"name", name},
                                     {"command", command},
                                     {"args", args},
                                     {"env", json::object()},
                                     {"scope", scope}});
  }

  // A failed call is recorded as a non-fatal failure but a.value is still returned, so the
  // caller's own size checks still run and report it.
  ordered_json listed() {
    Answer a = app.call("get_mcps_cmd");
    EXPECT_TRUE(a.is_ok()) << a.error;
    return a.value;
  }

  // Trusts the workspace and approves its ".mcp.json" servers, as the agent's dialogs do.
  void trust_workspace() {
    // Edits the CLI's user file in place, setting both flags on the projects entry keyed by the
    // workspace's absolute path. json::parse needs the file to hold valid JSON already, so call
    // this only after the CLI has written it.
    fs::path user = env.home / ".claude.json";
    json doc = json::parse(AgentEnv::read(user));
    json& project = doc["projects"][env.ws.string()];
    project["hasTrustDialogAccepted"] = true;
    project["enableAllProjectMcpServers"] = true;
    AgentEnv::write(user, doc.dump(2));
  }
};

TEST_F(AgentCli, ServersSavedByTheProgramAreSeenByTheAgent) {
  struct Case {
    std::string name, scope, agent_scope;
  } cases[] = {{"from-user", "global", "Scope: User config"},
               {"from-project", "project", "Scope: Project config"}};
  for (const Case& c : cases) {
    // A program that does not exist: the agent's health check starts nothing.
    Answer a = save(c.name, "mcp-test-server", {"-y", c.name + "-pkg"}, c.scope);
    ASSERT_TRUE(a.is_ok()) << a.error;
    // `mcp get` exits 0 only when the CLI finds the name, so this shows the CLI reads the entry
    // the program just saved in that scope.
    ProcessResult got = claude({"mcp", "get", c.name});
    ASSERT_EQ(got.exit_code, 0) << c.name << ": " << got.out << got.err;
    EXPECT_NE(got.out.find(c.agent_scope), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("Command: mcp-test-server"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("Args: -y " + c.name + "-pkg"), std::string::npos) << got.out;
  }
  ProcessResult list = claude({"mcp", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("from-user: mcp-test-server -y from-user-pkg"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("from-project: mcp-test-server -y from-project-pkg"), std::string::npos)
      << list.out;
  // The program writes only the CLI's current files, the user file in home and .mcp.json in the
  // workspace, and creates neither of the older settings locations.
  EXPECT_TRUE(fs::exists(env.home / ".claude.json"));
  EXPECT_TRUE(fs::exists(env.ws / ".mcp.json"));
  EXPECT_FALSE(fs::exists(env.home / ".claude" / "config.json"));
  EXPECT_FALSE(fs::exists(env.ws / ".claude" / "settings.local.json"));
}

TEST_F(AgentCli, ServersAddedByTheAgentAreListed) {
  struct Case {
    std::string name, agent_scope, scope;
  } cases[] = {
      {"u-srv", "user", "global"}, {"l-srv", "local", "project"}, {"p-srv", "project", "project"}};
  for (const Case& c : cases) {
    // The CLI adds one server in each of its three scopes; the program reports user as "global"
    // and both local and project as "project".
    ProcessResult added =
        claude({"mcp", "add", "-s", c.agent_scope, c.name, "--", "run-" + c.name, "--flag"});
    ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  }
  ordered_json list = listed();
  // Three distinct names give three entries, one per scope, with nothing merged.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  for (const Case& c : cases) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const ordered_json& m) { return m["name"] == c.name; });
    ASSERT_NE(it, list.end()) << c.name << " not in " << list.dump();
    // Compared as unordered json. args comes back as a JSON-encoded string such as "[\"--flag\"]",
    // not as an array.
    EXPECT_EQ(json(*it), (json{{"name", c.name},
                               {"command", "run-" + c.name},
                               {"args", "[\"--flag\"]"},
                               {"scope", c.scope},
                               {"enabled", true}}));
  }
  // The record's fields in their order; user scope first, then the project's file, then local.
  EXPECT_EQ(list[0].dump(), R"({"name":"u-srv","command":"run-u-srv","args":"[\"--flag\"]",)"
                            R"("scope":"global","enabled":true})");
  // After u-srv, the project-file entry p-srv comes before the local l-srv, even though l-srv was
  // added first.
  EXPECT_EQ(list[1]["name"], "p-srv");
  EXPECT_EQ(list[2]["name"], "l-srv");
}

TEST_F(AgentCli, ServersDeletedByTheProgramAreGoneForTheAgent) {
  ASSERT_EQ(claude({"mcp", "add", "-s", "user", "gone-u", "--", "a"}).exit_code, 0);
  ASSERT_EQ(claude({"mcp", "add", "-s", "local", "gone-l", "--", "b"}).exit_code, 0);
  ASSERT_EQ(claude({"mcp", "add", "-s", "project", "gone-p", "--", "c"}).exit_code, 0);
  // A server saved by the program that must survive the deletes below, showing they remove only
  // the named entry.
  ASSERT_TRUE(save("kept", "k", json::array(), "global").is_ok());
  // gone-l (CLI local scope) and gone-p (CLI project scope) are both deleted with the program's
  // "project" scope.
  for (const auto& [name, scope] :
       {std::pair{"gone-u", "global"}, {"gone-l", "project"}, {"gone-p", "project"}}) {
    // Checked before each delete, so a failed lookup afterwards can only come from the delete and
    // not from a failed add.
    ASSERT_EQ(claude({"mcp", "get", name}).exit_code, 0) << name;
    Answer a = app.call("delete_mcp_cmd", {{"name", name}, {"scope", scope}});
    ASSERT_TRUE(a.is_ok()) << a.error;
    ProcessResult got = claude({"mcp", "get", name});
    EXPECT_NE(got.exit_code, 0) << got.out;
    EXPECT_NE(got.err.find("No MCP server named"), std::string::npos) << got.err;
  }
  EXPECT_EQ(claude({"mcp", "get", "kept"}).exit_code, 0);
  ordered_json list = listed();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "kept");
}

TEST_F(AgentCli, ReplacingAServerKeepsTheAgentsOwnMembers) {
  ASSERT_EQ(claude({"mcp", "add", "-s", "user", "srv", "-e", "OLD=1", "--", "old", "x"}).exit_code,
            0);
  // Saving an existing name through the program replaces the entry the CLI created with -e OLD=1.
  ASSERT_TRUE(save("srv", "new", {"y", "z"}, "global").is_ok());
  json entry = json::parse(AgentEnv::read(env.home / ".claude.json"))["mcpServers"]["srv"];
  // The CLI's type member survives, command and args are replaced, and env is gone because the
  // save sent an empty env map.
  EXPECT_EQ(entry, (json{{"type", "stdio"}, {"command", "new"}, {"args", {"y", "z"}}}));
  ProcessResult got = claude({"mcp", "get", "srv"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_NE(got.out.find("Command: new"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("Args: y z"), std::string::npos) << got.out;
  // The agent's other members of the file are still there.
  json doc = json::parse(AgentEnv::read(env.home / ".claude.json"));
  // firstStartTime is a top-level member of the CLI's user file; it must survive a save that
  // rewrites only one server entry.
  EXPECT_TRUE(doc.contains("firstStartTime")) << doc.dump();
}

// The agent keeps an escaped half of a surrogate pair it was given; the program still lists the
// file's servers and saves beside them, and the agent goes on with the file the program wrote.
TEST_F(AgentCli, AHalfSurrogatePairTheAgentWroteKeepsListingAndSavingWorking) {
  ProcessResult added = claude(
      {"mcp", "add-json", "-s", "user", "half", R"({"command":"run-half","args":["cut \ud83d"]})"});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  fs::path user = env.home / ".claude.json";
  ASSERT_NE(AgentEnv::read(user).find(R"("cut \ud83d")"), std::string::npos)
      << "the agent no longer writes the half pair as it is";

  // The program still parses the file and lists the one server, instead of rejecting the whole
  // file.
  ordered_json list = listed();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "half");
  // The half pair is read as U+FFFD, so the args string holds that character's three UTF-8 bytes.
  EXPECT_EQ(list[0]["args"], "[\"cut \xEF\xBF\xBD\"]");

  ::testing::internal::CaptureStderr();
  // Standard error is captured around the save alone, so the program's rewrite note can be
  // matched: one character, the half pair, was replaced when the file was written back.
  Answer saved = save("ours", "run-ours", {"x"}, "global");
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved.is_ok()) << saved.error;
  EXPECT_NE(said.find("rewrote " + user.string() + " with 1 character changed"), std::string::npos)
      << said;

  // The CLI then adds to the file the program rewrote, which shows the CLI still parses it.
  ProcessResult theirs = claude({"mcp", "add", "-s", "user", "theirs", "--", "run-theirs"});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.out << theirs.err;
  ProcessResult agent_list = claude({"mcp", "list"});
  ASSERT_EQ(agent_list.exit_code, 0) << agent_list.err;
  // half is matched only up to "cut", leaving out whatever the CLI prints for the replaced
  // character.
  for (const char* line : {"half: run-half cut", "ours: run-ours x", "theirs: run-theirs"})
    EXPECT_NE(agent_list.out.find(line), std::string::npos) << line << " in " << agent_list.out;
  EXPECT_EQ(listed().size(), 3u);
}

TEST_F(AgentCli, ANameInSeveralScopesIsListedOnceAsTheAgentUsesIt) {
  ASSERT_EQ(claude({"mcp", "add", "-s", "user", "dup", "--", "from-user"}).exit_code, 0);
  ASSERT_EQ(claude({"mcp", "add", "-s", "project", "dup", "--", "from-project"}).exit_code, 0);
  trust_workspace();
  // Takes the text after "Command: " up to the end of that line; 9 is the length of "Command: ".
  // With "Command: from-local\n" at position at, substr(at + 9, 10) gives "from-local". An absent
  // line gives an empty string, so the comparison below fails with a readable value.
  auto agent_command = [&] {
    ProcessResult got = claude({"mcp", "get", "dup"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    auto at = got.out.find("Command: ");
    if (at == std::string::npos) return std::string();
    return got.out.substr(at + 9, got.out.find('\n', at) - at - 9);
  };
  // Collects every listed entry named dup; the program must list the name once, and the command
  // shows which scope's entry it chose.
  auto program_command = [&] {
    ordered_json list = listed();
    std::vector<std::string> commands;
    for (const auto& m : list)
      if (m["name"] == "dup") commands.push_back(m["command"]);
    EXPECT_EQ(commands.size(), 1u) << list.dump();
    return commands.empty() ? std::string() : commands[0];
  };
  // With user and approved project entries, the CLI and the program both pick the project's.
  EXPECT_EQ(agent_command(), "from-project");
  EXPECT_EQ(program_command(), "from-project");
  // A local entry then wins over both, for the CLI and the program alike.
  ASSERT_EQ(claude({"mcp", "add", "-s", "local", "dup", "--", "from-local"}).exit_code, 0);
  EXPECT_EQ(agent_command(), "from-local");
  EXPECT_EQ(program_command(), "from-local");
}

} // namespace
} // namespace mirevolt::testing
