/*
 * Drives the program's MCP and workflow commands through TestApp against files in a per-test home,
 * workspace and config directory, and compares the exact bytes written. The MCP tests cover
 * listing order across the agent's user file, its per-workspace entries, the workspace .mcp.json
 * and two older files; saving and deleting in the global and project scopes; which members of a
 * replaced server survive; and which damaged files are refused untouched and which are tolerated.
 * The workflow tests cover where the list is stored, a fallback to an older file name, the backup
 * of a damaged file, and refusal of deep or non-array input.
 */
#include "agent_env.hpp"
#include "integrations/workflows.hpp"

#include <gtest/gtest.h>

namespace mirevolt::testing {
namespace {

// The four path helpers name the files the MCP commands read: the current user and project files,
// and the older global and project ones.
class Mcp : public ::testing::Test {
protected:
  AgentEnv env;
  TestApp app;
  fs::path global() const { return env.home / ".claude.json"; }
  fs::path project() const { return env.ws / ".mcp.json"; }
  fs::path legacy_global() const { return env.home / ".claude" / "config.json"; }
  fs::path legacy_project() const { return env.ws / ".claude" / "settings.local.json"; }
  // Every save uses the command "npx", so a test only varies name, args, env and scope.
  Answer save(const std::string& name, json args, json env_map, const std::string& scope) {
    return app.call(
        "save_mcp_cmd",
        {{"name", name}, {"command", "npx"}, {"args", args}, {"env", env_map}, {"scope", scope}});
  }
  Answer del(const std::string& name, const std::string& scope) {
    return app.call("delete_mcp_cmd", {{"name", name}, {"scope", scope}});
  }
};

// The listing tolerates malformed members. A non-string command lists as "". Non-array args are
// JSON-dumped, so "one" becomes "\"one\"". A non-boolean disabled counts as enabled. A server that
// is not an object is still listed, with empty fields.
TEST_F(Mcp, ListsGlobalServersThenProjectOnes) {
  AgentEnv::write(global(), R"({"mcpServers": {
    "b": {"command": "run-b", "args": ["x", "y"], "disabled": true},
    "a": {"command": 5, "args": "one", "disabled": "yes"}
  }})");
  // Names are listed in key order within each file: a before b, and "0" before c.
  AgentEnv::write(project(), R"({"mcpServers": {"0": "not an object", "c": {"disabled": false}}})");
  Answer a = app.call("get_mcps_cmd");
  ASSERT_TRUE(a.is_ok());
  // Global entries come before project ones; only b, whose disabled is the boolean true, is listed
  // as not enabled.
  EXPECT_EQ(
      a.value.dump(),
      R"([{"name":"a","command":"","args":"\"one\"","scope":"global","enabled":true},)"
      R"({"name":"b","command":"run-b","args":"[\"x\",\"y\"]","scope":"global","enabled":false},)"
      R"({"name":"0","command":"","args":"","scope":"project","enabled":true},)"
      R"({"name":"c","command":"","args":"","scope":"project","enabled":true}])");
}

TEST_F(Mcp, SaveAndDeleteInBothScopes) {
  ASSERT_TRUE(save("srv", json::array(), json::object(), "project").is_ok());
  // A new project file is created with sorted keys, two-space indent and no trailing newline; the
  // empty env map is not written at all.
  EXPECT_EQ(AgentEnv::read(project()), "{\n"
                                       "  \"mcpServers\": {\n"
                                       "    \"srv\": {\n"
                                       "      \"args\": [],\n"
                                       "      \"command\": \"npx\"\n"
                                       "    }\n"
                                       "  }\n"
                                       "}");

  // The existing g has disabled true and an unrelated top-level z; the save below replaces g,
  // drops disabled and leaves z as it was.
  AgentEnv::write(global(),
                  R"({"z": 1, "mcpServers": {"g": {"command": "old", "disabled": true}}})");
  Answer s = save("g", {"-y", "pkg"}, {{"TOKEN", "t"}}, "global");
  ASSERT_TRUE(s.is_ok()) << s.error;
  // A successful save answers null rather than a value.
  EXPECT_TRUE(s.value.is_null());
  json g = json::parse(AgentEnv::read(global()));
  EXPECT_EQ(g, json::parse(R"({"mcpServers": {"g": {"args": ["-y", "pkg"], "command": "npx",
                                                     "env": {"TOKEN": "t"}}}, "z": 1})"));

  Answer list = app.call("get_mcps_cmd");
  ASSERT_EQ(list.value.size(), 2u);
  // Index 0 is g, because global entries list first, and it is enabled now that disabled was
  // dropped.
  EXPECT_EQ(list.value[0]["enabled"], true);

  ASSERT_TRUE(del("g", "global").is_ok());
  // Deleting the last server leaves an empty mcpServers object; neither the member nor the file is
  // removed.
  EXPECT_EQ(AgentEnv::read(global()), "{\n  \"mcpServers\": {},\n  \"z\": 1\n}");
  ASSERT_TRUE(del("srv", "project").is_ok());
  EXPECT_EQ(AgentEnv::read(project()), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(Mcp, DeleteOfAnUnknownNameCanonicalisesTheFile) {
  AgentEnv::write(global(), R"({"mcpServers":{"b":{"command":"x"}},"a":1})");
  // Even though the name is absent, the file is parsed and rewritten in canonical form, with keys
  // sorted and two-space indent.
  ASSERT_TRUE(del("nope", "global").is_ok());
  EXPECT_EQ(
      AgentEnv::read(global()),
      "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"x\"\n    }\n  }\n}");
  // A delete in a scope whose file does not exist fails with this exact message and creates no
  // file.
  EXPECT_EQ(del("x", "project").error, "Config file not found");
  EXPECT_FALSE(fs::exists(project()));
}

// The user file has a top-level server, an entry for this workspace and one for another path. The
// older files repeat some names with different commands, so the test can show which copy wins.
TEST_F(Mcp, OlderFilesAreListedAfterTheAgentsAndLoseToThem) {
  AgentEnv::write(global(), R"({"mcpServers": {"both": {"command": "user"}},
    "projects": {")" + env.ws.string() +
                                R"(": {"mcpServers": {"loc": {"command": "local"}}},
                 "/elsewhere": {"mcpServers": {"other": {"command": "x"}}}}})");
  AgentEnv::write(project(), R"({"mcpServers": {"shared": {"command": "mcp-json"}}})");
  AgentEnv::write(legacy_global(),
                  R"({"mcpServers": {"both": {"command": "old"}, "g": {"command": "og"}}})");
  AgentEnv::write(
      legacy_project(),
      R"({"mcpServers": {"shared": {"command": "old"}, "loc": {"command": "old"}, "p": {}}})");
  Answer a = app.call("get_mcps_cmd");
  ASSERT_TRUE(a.is_ok());
  std::vector<std::string> seen;
  for (const auto& m : a.value)
    seen.push_back(m["name"].get<std::string>() + " " + m["scope"].get<std::string>() + " " +
                   m["command"].get<std::string>());
  // Current files come first: the user file's servers, the workspace .mcp.json, then the workspace
  // entry in the user file. Then come the older global and older project files, without the names
  // already seen. "p project " ends in a space because p has no command. /elsewhere is never
  // listed.
  EXPECT_EQ(seen, (std::vector<std::string>{"both global user", "shared project mcp-json",
                                            "loc project local", "g global og", "p project "}));

  // Deleting removes the name from every file the scope lists it from.
  ASSERT_TRUE(del("loc", "project").is_ok());
  ASSERT_TRUE(del("both", "global").is_ok());
  seen.clear();
  for (const auto& m : app.call("get_mcps_cmd").value)
    seen.push_back(m["name"].get<std::string>());
  // loc is gone from both the workspace entry and the older project file, and both is gone from
  // the user file and the older global file; otherwise the older copies would reappear.
  EXPECT_EQ(seen, (std::vector<std::string>{"shared", "g", "p"}));
  json user = json::parse(AgentEnv::read(global()));
  // Another project's entry in the user file keeps its server.
  EXPECT_EQ(user["projects"]["/elsewhere"]["mcpServers"].size(), 1u);
}

// One stdio entry and one http entry show which old members a save keeps for each kind of server.
TEST_F(Mcp, ReplacingKeepsMembersOfTheSameServerOnly) {
  AgentEnv::write(global(), R"({"mcpServers": {
    "stdio": {"type": "stdio", "command": "a", "args": ["1"], "env": {"K": "v"}, "disabled": true, "timeout": 5},
    "web": {"type": "http", "url": "https://example.invalid/mcp", "headers": {"A": "b"}}}})");
  ASSERT_TRUE(save("stdio", {"2"}, json::object(), "global").is_ok());
  ASSERT_TRUE(save("web", json::array(), json::object(), "global").is_ok());
  json servers = json::parse(AgentEnv::read(global()))["mcpServers"];
  // Of the stdio entry, type and timeout survive, while env and disabled are replaced by what the
  // save sent.
  EXPECT_EQ(servers["stdio"],
            json::parse(R"({"type": "stdio", "command": "npx", "args": ["2"], "timeout": 5})"));
  // Nothing of the http entry survives: type, url and headers are all dropped, leaving only
  // command and args.
  EXPECT_EQ(servers["web"], json::parse(R"({"command": "npx", "args": []})"));
}

// Three unusable shapes: mcpServers that is an array, a top-level array, and text that does not
// parse.
TEST_F(Mcp, UnusableFilesAreLeftIntact) {
  for (std::string content : {R"({"mcpServers": [1]})", R"([{"mcpServers": {}}])", "{oops"}) {
    AgentEnv::write(global(), content);
    Answer s = save("n", json::array(), json::object(), "global");
    Answer d = del("n", "global");
    // Both calls run before any check, so the final read shows that neither the save nor the
    // delete changed the bytes.
    EXPECT_FALSE(s.is_ok()) << content;
    EXPECT_FALSE(d.is_ok()) << content;
    EXPECT_EQ(AgentEnv::read(global()), content);
  }
}

// The agent writes its files from JavaScript and keeps an escaped half of a surrogate pair
// ("\\ud83d", a text cut inside an emoji). Such a file lists its servers and takes saves, the half
// pair read as U+FFFD and the rewrite saying so; other faults still leave a file untouched.
TEST_F(Mcp, AHalfSurrogatePairInTheAgentsFileIsReadAsReplacement) {
  // Each case writes a user file with one server, lists it, saves a second one, and then checks
  // the rewritten tip member and the note printed on standard error.
  struct Case {
    const char* name;
    std::string text;      // the user file
    size_t listed;         // servers listed before the save
    std::string kept_text; // a member's value after the save, as written
    const char* said;      // in the rewrite's line on standard error; null: nothing said
  } cases[] = {
      {"lone high", R"({"tip":"cut \ud83d","mcpServers":{"a":{"command":"x"}}})", 1,
       "cut \xEF\xBF\xBD", "with 1 character changed"},
      {"lone low and two more",
       R"({"tip":"\uDE00 \ud83d\ud83d","mcpServers":{"a":{"command":"x"}}})", 1,
       "\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD", "with 3 characters changed"},
      {"in a key", R"({"mcpServers":{"a\udc00":{"command":"x"}},"tip":"ok"})", 1, "ok",
       "with 1 character changed"},
      {"a whole pair", R"({"tip":"\ud83d\ude00","mcpServers":{"a":{"command":"x"}}})", 1,
       "\xF0\x9F\x98\x80", nullptr},
      {"an escaped backslash", R"({"tip":"\\ud83d","mcpServers":{"a":{"command":"x"}}})", 1,
       "\\ud83d", nullptr},
  };
  // Each case overwrites the user file, so the save always finds exactly one server and must leave
  // two.
  for (const Case& c : cases) {
    AgentEnv::write(global(), c.text);
    Answer listed = app.call("get_mcps_cmd");
    ASSERT_TRUE(listed.is_ok()) << c.name;
    EXPECT_EQ(listed.value.size(), c.listed) << c.name << ": " << listed.value.dump();
    ::testing::internal::CaptureStderr();
    Answer saved = save("new", json::array(), json::object(), "global");
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(saved.is_ok()) << c.name << ": " << saved.error;
    // In "lone low and two more", a lone low and two unpaired highs become three U+FFFD, hence "3
    // characters changed". A pair in a key is replaced the same way.
    json now = json::parse(AgentEnv::read(global()));
    EXPECT_EQ(now["mcpServers"].size(), 2u) << c.name;
    EXPECT_EQ(now["tip"], c.kept_text) << c.name;
    if (c.said) {
      EXPECT_NE(said.find("rewrote " + global().string() + " " + c.said), std::string::npos)
          << c.name << ": " << said;
    } else {
      EXPECT_EQ(said, "") << c.name;
    }
  }
  // A half pair does not excuse another fault: the file is left as it is.
  const std::string broken = R"({"tip":"\ud83d","mcpServers":{"a":{"command":"x"}},})";
  // Only the trailing comma differs from a tolerated file; the half pair does not make the parse
  // lenient.
  AgentEnv::write(global(), broken);
  // The unparsable file lists no servers.
  EXPECT_EQ(app.call("get_mcps_cmd").value.size(), 0u);
  EXPECT_FALSE(save("new", json::array(), json::object(), "global").is_ok());
  EXPECT_EQ(AgentEnv::read(global()), broken);
}

// A call without env fails with an error naming the missing member.
TEST_F(Mcp, ArgumentsAreChecked) {
  Answer missing_env =
      app.call("save_mcp_cmd",
               {{"name", "n"}, {"command", "c"}, {"args", json::array()}, {"scope", "global"}});
  EXPECT_FALSE(missing_env.is_ok());
  EXPECT_NE(missing_env.error.find("env"), std::string::npos);
  // Non-string args [1, 2] are refused as well, and neither refusal creates the global file.
  Answer bad_args = save("n", {1, 2}, json::object(), "global");
  EXPECT_FALSE(bad_args.is_ok());
  EXPECT_FALSE(fs::exists(global()));
}

// The workflow list lives in env.cfg under the current name, with the older name as a fallback.
class Workflows : public ::testing::Test {
protected:
  AgentEnv env;
  TestApp app;
  fs::path current() const { return env.cfg / "mirevolt-workflows.json"; }
  fs::path legacy() const { return env.cfg / "corvalind-workflows.json"; }
  Answer load() { return app.call("get_custom_workflows_cmd"); }
  Answer save(json workflows) {
    return app.call("save_custom_workflows_cmd", {{"workflows", std::move(workflows)}});
  }
};

// With no file, load answers an empty array; the first save creates the current file with sorted
// keys, two-space indent and no trailing newline.
TEST_F(Workflows, FirstSaveCreatesTheFileBesideTheConfiguration) {
  EXPECT_EQ(load().value, json::array());
  Answer s = save(json::parse(R"([{"name": "n", "id": "i", "agents": [{"name": "a"}]}])"));
  ASSERT_TRUE(s.is_ok()) << s.error;
  EXPECT_TRUE(s.value.is_null());
  EXPECT_EQ(AgentEnv::read(current()), "[\n"
                                       "  {\n"
                                       "    \"agents\": [\n"
                                       "      {\n"
                                       "        \"name\": \"a\"\n"
                                       "      }\n"
                                       "    ],\n"
                                       "    \"id\": \"i\",\n"
                                       "    \"name\": \"n\"\n"
                                       "  }\n"
                                       "]");
  EXPECT_EQ(load().value[0]["id"], "i");
  // An empty list is written as "[]" on one line.
  ASSERT_TRUE(save(json::array()).is_ok());
  EXPECT_EQ(AgentEnv::read(current()), "[]");
}

// While only the older file exists, load reads it and save writes back to it without creating the
// current file.
TEST_F(Workflows, LegacyFileIsUsedOnlyAlone) {
  AgentEnv::write(legacy(), R"([1])");
  EXPECT_EQ(load().value, json::parse("[1]"));
  ASSERT_TRUE(save({2}).is_ok());
  EXPECT_EQ(AgentEnv::read(legacy()), "[\n  2\n]");
  EXPECT_FALSE(fs::exists(current()));

  // Once the current file exists, it is used for both load and save, and the older file keeps its
  // last contents.
  AgentEnv::write(current(), R"([3])");
  EXPECT_EQ(load().value, json::parse("[3]"));
  ASSERT_TRUE(save({4}).is_ok());
  EXPECT_EQ(AgentEnv::read(current()), "[\n  4\n]");
  EXPECT_EQ(AgentEnv::read(legacy()), "[\n  2\n]");
}

// An object, trailing text and a truncated array each load as an empty list. The first save keeps
// the damaged bytes in a .bak file beside the list.
TEST_F(Workflows, DamagedFileLoadsEmptyAndIsKeptBeforeTheFirstSave) {
  for (std::string content : {R"({"a": 1})", "[1] trailing", "[1,"}) {
    AgentEnv::write(current(), content);
    EXPECT_EQ(load().value, json::array()) << content;
    ASSERT_TRUE(save({5}).is_ok());
    EXPECT_EQ(AgentEnv::read(current()), "[\n  5\n]");
    fs::path backup = env.cfg / "mirevolt-workflows.json.bak";
    EXPECT_EQ(AgentEnv::read(backup), content);
    ASSERT_TRUE(save({6}).is_ok());
    // The second save starts from a valid file, so the backup still holds the damaged bytes.
    EXPECT_EQ(AgentEnv::read(backup), content); // a valid file is not backed up again
    // Removed so that each case starts without a backup and the checks read that case's bytes.
    fs::remove(backup);
  }
}

TEST_F(Workflows, DeeplyNestedArgumentIsRefused) {
  // About 200 KB of text: 100,000 nested arrays.
  json deep = json::array();
  for (int i = 0; i < 100000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  AgentEnv::write(current(), "[\n  1\n]");
  Answer a = save(std::move(deep));
  EXPECT_FALSE(a.is_ok());
  // rfind with position 0 is a starts-with test on the error's prefix.
  EXPECT_EQ(a.error.rfind("Failed to write workflows: ", 0), 0u) << a.error;
  // The refused save leaves the existing file exactly as it was, and load still succeeds.
  EXPECT_EQ(AgentEnv::read(current()), "[\n  1\n]");
  EXPECT_TRUE(load().is_ok());

  // 100,000 '[' followed by 100,000 ']' loads as an empty list rather than failing the call.
  AgentEnv::write(current(), std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(load().value, json::array());
}

// An object in place of the array is refused with an error naming workflows, and no file is
// created.
TEST_F(Workflows, ArgumentMustBeAnArray) {
  Answer a = save(json::object());
  EXPECT_FALSE(a.is_ok());
  EXPECT_NE(a.error.find("workflows"), std::string::npos);
  EXPECT_FALSE(fs::exists(current()));
}

} // namespace
} // namespace mirevolt::testing
