/*
 * Exercises the agent settings side of the program through TestApp and through the functions it
 * calls directly. set_agent_setting rewrites the file sorted and indented, refuses files it cannot
 * read as a JSON object and values nested too deep, loses no key under four concurrent writers,
 * and leaves a whole file when a forked writer is killed mid-save. get_agent_settings_cmd reads
 * both settings files, with null for a missing or unreadable one. The hook listing is checked
 * against flat and nested shapes, and the memory-file listing against file sizes.
 */
#include "agent_env.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/agent_json.hpp"
#include "integrations/hooks.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mirevolt::testing {
namespace {

// The global file is home/.claude/settings.json and the project file is the workspace's
// .claude/settings.local.json.
class Settings : public ::testing::Test {
protected:
  AgentEnv env;
  TestApp app;
  fs::path global() const { return env.home / ".claude" / "settings.json"; }
  fs::path project() const { return env.ws / ".claude" / "settings.local.json"; }
  Answer set(const std::string& key, json value, const std::string& scope) {
    return app.call("set_agent_setting", {{"key", key}, {"value", value}, {"scope", scope}});
  }
};

TEST_F(Settings, RewriteIsSortedTwoSpaceWithoutTrailingNewline) {
  // Existing keys b, a are written back as a, b, and the new value's keys z, y, e as e, y, z; the
  // empty object stays inline as {}.
  AgentEnv::write(global(), "{\"b\": 1, \"a\": 2}");
  Answer a = set("c", json::parse(R"({"z":[1,"x"],"y":null,"e":{}})"), "global");
  ASSERT_TRUE(a.is_ok()) << a.error;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(AgentEnv::read(global()), "{\n"
                                      "  \"a\": 2,\n"
                                      "  \"b\": 1,\n"
                                      "  \"c\": {\n"
                                      "    \"e\": {},\n"
                                      "    \"y\": null,\n"
                                      "    \"z\": [\n"
                                      "      1,\n"
                                      "      \"x\"\n"
                                      "    ]\n"
                                      "  }\n"
                                      "}");
}

// Any scope other than "global" selects the project file, and the workspace's .claude directory is
// created for it.
TEST_F(Settings, ProjectScopeCreatesTheAgentDirectory) {
  ASSERT_TRUE(set("model", "opus", "anything-but-global").is_ok());
  EXPECT_EQ(AgentEnv::read(project()), "{\n  \"model\": \"opus\"\n}");
  EXPECT_FALSE(fs::exists(global()));
}

TEST_F(Settings, ListsBothFilesOrNull) {
  // Both files missing give null for both members.
  Answer none = app.call("get_agent_settings_cmd");
  ASSERT_TRUE(none.is_ok());
  EXPECT_EQ(none.value.dump(), R"({"globalSettings":null,"projectSettings":null})");
  AgentEnv::write(global(), R"({"x": 1})");
  // A project file with trailing text lists as null, while the global file is still read.
  AgentEnv::write(project(), R"({"y": 2} trailing)");
  Answer some = app.call("get_agent_settings_cmd");
  EXPECT_EQ(some.value.dump(), R"({"globalSettings":{"x":1},"projectSettings":null})");
}

TEST_F(Settings, FileThatIsNotAnObjectIsLeftIntact) {
  // A top-level array, truncated text, a string, an object followed by a comment, and two raw
  // bytes: each fails with "left unchanged", and the bytes stay as written.
  for (std::string content : {"[1, 2]", "{\"a\": ", "\"text\"", "{\"a\":1} // note", "\xff\xfe"}) {
    AgentEnv::write(global(), content);
    Answer a = set("k", true, "global");
    EXPECT_FALSE(a.is_ok()) << content;
    EXPECT_NE(a.error.find("left unchanged"), std::string::npos) << a.error;
    EXPECT_EQ(AgentEnv::read(global()), content);
  }
}

TEST_F(Settings, DeepValuesAreRefused) {
  json deep = json::array();
  for (int i = 0; i < 100000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  AgentEnv::write(global(), "{\"keep\": 1}");
  Answer a = app.call("set_agent_setting",
                      {{"key", "k"}, {"value", std::move(deep)}, {"scope", "global"}});
  EXPECT_FALSE(a.is_ok());
  // The refused value leaves the existing global file untouched.
  EXPECT_NE(a.error.find("deeper"), std::string::npos) << a.error;
  EXPECT_EQ(AgentEnv::read(global()), "{\"keep\": 1}");

  // Files nested deeper than the bound read as null rather than crashing.
  AgentEnv::write(project(), std::string(200000, '[') + std::string(200000, ']'));
  // A project file with 200,000 nested arrays reads as null instead of failing the whole call.
  Answer s = app.call("get_agent_settings_cmd");
  ASSERT_TRUE(s.is_ok());
  EXPECT_TRUE(s.value["projectSettings"].is_null());
}

// Four threads each set ten distinct keys, k<t>_<i>, by calling set_agent_setting directly. Forty
// keys after joining means no thread's write was lost to another's.
TEST_F(Settings, ConcurrentWritersLoseNoKey) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        (void)set_agent_setting("k" + std::to_string(t) + "_" + std::to_string(i), i, "global");
    });
  for (auto& w : writers)
    w.join();
  json all = read_json_file(global());
  EXPECT_EQ(all.size(), 40u);
}

// The global file is listed before the project file. Events come in key order, so PreToolUse comes
// before Stop. Commands come from objects, bare strings and nested hooks arrays. A matcher without
// a command, 7, an empty string inside an array, and the non-array "Other": 3 add nothing. A
// string event value lists as one hook even when it is empty, as Notification shows.
TEST(HooksListing, GlobalThenProjectFlatForms) {
  AgentEnv env;
  TestApp app;
  AgentEnv::write(env.home / ".claude" / "settings.json", R"({"hooks": {
    "Stop": "say done",
    "PreToolUse": [{"command": "lint"}, "fmt", {"matcher": "x"}, {"hooks": [{"command": "nested"}]}, 7, ""],
    "Other": 3
  }})");
  AgentEnv::write(env.ws / ".claude" / "settings.local.json",
                  R"({"hooks": {"Notification": ""}, "other": 1})");
  Answer a = app.call("get_hooks_cmd");
  ASSERT_TRUE(a.is_ok());
  EXPECT_EQ(a.value.dump(), R"([{"event":"PreToolUse","command":"lint"},)"
                            R"({"event":"PreToolUse","command":"fmt"},)"
                            R"({"event":"PreToolUse","command":"nested"},)"
                            R"({"event":"Stop","command":"say done"},)"
                            R"({"event":"Notification","command":""}])");
}

TEST(HooksListing, TheAgentsNestedForm) {
  struct Case {
    const char* hooks; // the "hooks" member of the global settings
    const char* listed;
  } cases[] = {
      {R"({"PostToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "fmt"}]}]})",
       R"([{"event":"PostToolUse","command":"fmt"}])"},
      // A matcher with several hooks, in their order; non-string and empty commands add nothing.
      {R"({"PreToolUse": [{"matcher": "Bash|Edit", "hooks": [
           {"type": "command", "command": "a"}, {"command": 5}, {"type": "command"},
           {"command": ""}, "b", 7, null, {"command": "c", "timeout": 30}]}]})",
       R"([{"event":"PreToolUse","command":"a"},{"event":"PreToolUse","command":"c"}])"},
      // Several matchers of one event, then the next event in key order.
      {R"({"Stop": [{"hooks": [{"command": "s1"}]}, {"matcher": "", "hooks": [{"command": "s2"}]}],
          "Notification": [{"hooks": [{"command": "n"}]}]})",
       R"([{"event":"Notification","command":"n"},{"event":"Stop","command":"s1"},)"
       R"({"event":"Stop","command":"s2"}])"},
      // Empty arrays and a "hooks" member that is not an array.
      {R"({"Stop": [], "PreToolUse": [{"matcher": "x", "hooks": []}],
          "PostToolUse": [{"hooks": {"command": "no"}}, {"hooks": "no"}]})",
       "[]"},
      // The flat form beside the nested one in one event.
      {R"({"Stop": [{"command": "flat"}, {"hooks": [{"command": "deep"}]}, "plain"]})",
       R"([{"event":"Stop","command":"flat"},{"event":"Stop","command":"deep"},)"
       R"({"event":"Stop","command":"plain"}])"},
  };
  // parse_hooks is called directly on a settings object holding only hooks; each HookInfo is
  // serialised with to_json to compare the whole list.
  for (const Case& c : cases) {
    json settings = {{"hooks", json::parse(c.hooks)}};
    ordered_json listed = ordered_json::array();
    for (const HookInfo& h : parse_hooks(settings))
      listed.push_back(to_json(h));
    EXPECT_EQ(listed.dump(), c.listed) << c.hooks;
  }

  // The same nested form through the app command, global file first, then project.
  AgentEnv env;
  TestApp app;
  AgentEnv::write(
      env.home / ".claude" / "settings.json",
      R"({"hooks": {"PostToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "g"}]}]}})");
  AgentEnv::write(env.ws / ".claude" / "settings.local.json",
                  R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "p"}]}]}})");
  EXPECT_EQ(app.call("get_hooks_cmd").value.dump(),
            R"([{"event":"PostToolUse","command":"g"},{"event":"Stop","command":"p"}])");
}

// Only files in a project's memory directory are listed, with the project name, the full path and
// sizeKb as bytes divided by 1024, rounded down: 1023 bytes give 0 and 2048 bytes give 2.
TEST(MemoryFiles, ListsRegularFilesWithSizeInKiB) {
  AgentEnv env;
  TestApp app;
  fs::path memory = env.home / ".claude" / "projects" / "proj" / "memory";
  AgentEnv::write(memory / "small.md", std::string(1023, 'x'));
  AgentEnv::write(memory / "two.md", std::string(2048, 'x'));
  fs::create_directories(memory / "subdir");
  // Not listed: this file is not inside a memory directory, and the subdirectory in proj's memory
  // is skipped as not a regular file.
  AgentEnv::write(env.home / ".claude" / "projects" / "empty" / "notes.md", "not memory");
  Answer a = app.call("get_memory_files_cmd");
  ASSERT_TRUE(a.is_ok());
  ASSERT_EQ(a.value.size(), 2u) << a.value.dump();
  std::map<std::string, uint64_t> sizes;
  for (const auto& f : a.value) {
    EXPECT_EQ(f["project"], "proj");
    EXPECT_EQ(f["path"], (memory / f["name"].get<std::string>()).string());
    sizes[f["name"]] = f["sizeKb"];
  }
  EXPECT_EQ(sizes, (std::map<std::string, uint64_t>{{"small.md", 0}, {"two.md", 2}}));
}

// A writer killed in the middle of a save leaves the old or the new document, never a torn one.
TEST(CrashSafety, KilledWriterLeavesAWholeFile) {
  AgentEnv env;
  fs::path target = env.home / ".claude" / "settings.json";
  // Two 300,000-character values, so a torn file would show up as a blob that is neither value, or
  // as a parse failure.
  std::string a(300000, 'a'), b(300000, 'b');
  ASSERT_TRUE(set_agent_setting("blob", a, "global"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child never returns; it alternates the two blobs until it is killed.
  if (child == 0) {
    for (int i = 0;; ++i)
      (void)set_agent_setting("blob", i % 2 ? a : b, "global");
  }
  // Let the child complete several saves, then kill it wherever it is.
  int changes = 0;
  std::string last = AgentEnv::read(target);
  int status = 0;
  // Polls the file until six changes have been seen; WNOHANG ends the loop early if the child has
  // exited.
  while (changes < 6 && waitpid(child, &status, WNOHANG) == 0) {
    std::string now = AgentEnv::read(target);
    if (now != last) ++changes, last = now;
  }
  // SIGKILL stops the child wherever it is, possibly mid-write.
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  // WIFSIGNALED confirms the child was killed and did not exit on its own.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The file must parse as an object whose blob is wholly one of the two values.
  json doc = read_json_file(target);
  ASSERT_TRUE(doc.is_object()) << "torn file";
  EXPECT_TRUE(doc["blob"] == a || doc["blob"] == b);
}

} // namespace
} // namespace mirevolt::testing
