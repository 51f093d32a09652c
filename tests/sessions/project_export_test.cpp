/*
 * Claude session lookups for one project and the Markdown export run over fake homes.
 * get_sessions_for_project filters by a project path and keeps the 20 newest. export_session turns
 * one log into Markdown or reports why it cannot.
 */
#include "core/session_files.hpp"
#include "core/sessions/export.hpp"
#include "core/sessions/list.hpp"
#include "sessions/session_fixtures.hpp"

#include <gtest/gtest.h>

namespace mirevolt::testing {
namespace {

TEST(ProjectSessions, ComponentFilterAndProjects) {
  AgentHome h;
  h.claude("a", "sub",
           padded({claude_user("/home/u/ws/app/sub", "m", "s"), claude_reply("r")}, 2048));
  h.claude("a", "root", padded({claude_user("/home/u/ws/app", "m", "r")}, 2048));
  h.claude("a", "app2", padded({claude_user("/home/u/ws/app2", "m", "x")}, 2048));
  h.claude("a", "other", padded({claude_user("/home/u/ws/other", "m", "o")}, 2048));
  // A trailing slash, backslashes and different letter case all name the same project. app2 is
  // excluded, so matching goes by whole path components.
  for (std::string path :
       {"/home/u/ws/app", "/home/u/ws/app/", "\\home\\u\\ws\\app", "/HOME/u/ws/App"}) {
    auto list = get_sessions_for_project(path, h.home(), at(kNow));
    ASSERT_EQ(list.size(), 2u) << path;
    // The project is the cwd part below the given path, or (root) when the two are equal.
    EXPECT_EQ(find(list, "sub")->project, "sub");
    EXPECT_EQ(find(list, "sub")->preview, ""); // never a preview
    EXPECT_EQ(find(list, "root")->project, "(root)");
    for (const auto& s : list)
      EXPECT_EQ(s.agent, "claude");
  }
  // An empty path lists every session, and each project is its cwd without the leading slash.
  auto all = get_sessions_for_project("", h.home(), at(kNow));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(find(all, "other")->project, "home/u/ws/other");
}

TEST(ProjectSessions, TwentyNewest) {
  AgentHome h;
  for (int i = 0; i < 25; ++i)
    h.claude("p", "s" + std::to_string(i), padded({claude_user("/w/p", "m", "x")}, 2048), 100 + i);
  // At age 1 this would be the newest, so its absence shows 2047 bytes is under the size floor.
  h.claude("p", "small", padded({claude_user("/w/p", "m", "x")}, 2047), 1);
  // The 20 newest are s0 to s19, ages 100 to 119.
  auto list = get_sessions_for_project("/w/p", h.home(), at(kNow));
  ASSERT_EQ(list.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(list[i].id, "s" + std::to_string(i));
}

// A log in the shape the agent writes, which the previews are also read from.
std::string real_shaped_log() {
  // Mixes a thinking part, a text with escaped quotes, a tool_use with input and a two-line text,
  // so export and preview can be compared on one log.
  return padded({claude_user("/home/u/ws", "main", "push it"),
                 claude_parts(R"({"type":"thinking","thinking":"check first"},)" +
                              text_part(R"(Pushing \"main\" now.)")),
                 claude_parts(R"({"type":"tool_use","id":"t1","name":"Bash",)"
                              R"("input":{"command":"git push","content":"x"}})"),
                 claude_parts(text_part(R"(All pushed.\nThe tree is clean.)"))},
                3000);
}

TEST(SessionExport, MarkdownByteForByte) {
  // In line kinds, the expected Markdown keeps user string content and assistant text parts as
  // written, and gives each tool_use a Tool heading (tool when unnamed). It produces nothing for
  // the tool_result, the assistant plain string, the non-JSON and invalid-byte lines, thinking, or
  // the summary line.
  struct Case {
    std::string label;
    std::string log;
    std::string markdown;
  } cases[] = {
      {"line kinds",
       R"({"type":"user","message":{"role":"user","content":"hello"}})"
       "\n"
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","name":"Bash","input":{}}]}})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})"
       "\n"
       R"({"type":"assistant","message":{"content":"a plain string"}})"
       "\n"
       "not json\n"
       "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff\"}}\n"
       R"({"type":"assistant","message":{"content":[{"type":"tool_use"},{"type":"thinking","thinking":"t"}]}})"
       "\n"
       R"({"type":"summary","message":{"content":"skip"}})"
       "\n"
       R"({"type":"user","message":{"content":"# *raw*\nline two"}})",
       "# Session Export\n\n"
       "## User\n\nhello\n\n"
       "## Assistant\n\nhi\n\n"
       "### Tool: Bash\n\n"
       "### Tool: tool\n\n"
       "## User\n\n# *raw*\nline two\n\n"},
      // Escapes decoded here, while the preview shows the reply as written.
      {"real-shaped log", real_shaped_log(),
       "# Session Export\n\n"
       "## User\n\npush it\n\n"
       "## Assistant\n\nPushing \"main\" now.\n\n"
       "### Tool: Bash\n\n"
       "## Assistant\n\nAll pushed.\nThe tree is clean.\n\n"},
  };
  for (const auto& c : cases) {
    AgentHome h;
    h.claude("p", "abc", c.log);
    auto r = export_session("abc", h.home());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.markdown) << c.label;
  }
  AgentHome h;
  h.claude("p", "real", real_shaped_log());
  auto list = scan_claude_sessions(input(h));
  ASSERT_EQ(list.size(), 1u);
  // The preview keeps the \n escape undecoded, unlike the export above.
  EXPECT_EQ(list[0].preview, R"(All pushed.\nThe tree is clean.)");
}

TEST(SessionExport, LookupAndErrors) {
  AgentHome h;
  // dup exists in two folders. The export must take the one list_dir gives first, which the loop
  // below reads rather than assumes.
  h.dir.write(".claude/projects/one/dup.jsonl", R"({"type":"user","message":{"content":"one"}})");
  h.dir.write(".claude/projects/two/dup.jsonl", R"({"type":"user","message":{"content":"two"}})");
  h.dir.write(".claude/projects/p/empty.jsonl", "");
  h.dir.write(".claude/projects/p/junk.jsonl", "{\n[1,\n");
  std::filesystem::create_directories(h.home() / ".claude/projects/p/dir.jsonl");

  auto listed = list_dir(h.home() / ".claude/projects");
  ASSERT_TRUE(listed);
  std::string first;
  for (const auto& e : *listed)
    if (e.name == "one" || e.name == "two") {
      first = e.name;
      break;
    }
  EXPECT_EQ(*export_session("dup", h.home()), "# Session Export\n\n## User\n\n" + first + "\n\n");
  EXPECT_EQ(*export_session("empty", h.home()), "# Session Export\n\n");
  // An empty file and one with no usable lines both export as the header alone.
  EXPECT_EQ(*export_session("junk", h.home()), "# Session Export\n\n");
  EXPECT_EQ(export_session("nope", h.home()).error(), "Session file not found: nope");
  // Ids containing a slash are reported as not found.
  EXPECT_EQ(export_session("p/empty", h.home()).error(), "Session file not found: p/empty");
  EXPECT_EQ(export_session("../x", h.home()).error(), "Session file not found: ../x");
  // A directory named like a log gives its own error.
  EXPECT_EQ(export_session("dir", h.home()).error(), "Is a directory");
  EXPECT_EQ(export_session("x", std::filesystem::path()).error(), "No home dir");
  AgentHome bare;
  // A home with no .claude folder reports the id as not found.
  EXPECT_EQ(export_session("x", bare.home()).error(), "Session file not found: x");
}

} // namespace
} // namespace mirevolt::testing
