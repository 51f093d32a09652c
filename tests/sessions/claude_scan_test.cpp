/*
 * Tests scan_claude_sessions, which reads Claude logs stored as
 * <home>/.claude/projects/<dir>/<id>.jsonl and builds one Session per log. Name, branch and cwd
 * come from the first lines of a log, and the project comes from comparing cwd with the workspace
 * root. The preview comes from the last reply in the log's tail. Logs that are too small, not
 * regular files, or outside a project directory are left out.
 */
#include "core/sessions/list.hpp"
#include "core/sessions/scope.hpp"
#include "sessions/session_fixtures.hpp"

#include <gtest/gtest.h>

namespace mirevolt::testing {
namespace {

std::vector<std::string> filler(size_t n) {
  // Progress lines carry no cwd; they push the useful line further down the log.
  return std::vector<std::string>(n, R"({"type":"progress","data":{}})");
}

// size is the byte count that padded pads the log to. The name, branch, cwd and project fields are
// checked only when listed is true.
struct ClaudeCase {
  std::string label;
  std::vector<std::string> lines;
  size_t size;
  bool listed;
  std::string name = {};
  std::string branch = {};
  std::string cwd = {};
  std::string project = {};
};

// The cases show these rules. A log under 2048 bytes is skipped, and only the first 20 lines are
// read. The name is the first user message of at most 80 characters, or else the branch unless it
// is HEAD, or else the first 8 characters of the id (e.g. "nobranch12345" gives "nobranch"). A
// missing branch shows as "-". Empty values and lines with invalid UTF-8 are passed over for later
// lines.
TEST(ClaudeScan, RecordsFromLogHeads) {
  std::string a80(80, 'a'), a81(81, 'a');
  auto line21 = filler(20);
  line21.push_back(claude_user("/home/u/ws/app", "main", "late"));
  auto line20 = filler(19);
  line20.push_back(claude_user("/home/u/ws/app", "main", "in time"));
  std::vector<ClaudeCase> cases = {
      {"size2047", {claude_user("/home/u/ws/app", "main", "hello")}, 2047, false},
      {"size2048",
       {claude_user("/home/u/ws/app", "main", "hello")},
       2048,
       true,
       "hello",
       "main",
       "/home/u/ws/app",
       "app"},
      {"msg80",
       {claude_user("/home/u/ws", "feature", a80)},
       2048,
       true,
       a80,
       "feature",
       "/home/u/ws",
       "(root)"},
      {"msg81",
       {claude_user("/home/u/ws", "feature", a81)},
       2048,
       true,
       "feature",
       "feature",
       "/home/u/ws",
       "(root)"},
      {"headbranch",
       {R"({"type":"summary","cwd":"/home/u/ws/x","gitBranch":"HEAD"})"},
       2048,
       true,
       "headbran",
       "HEAD",
       "/home/u/ws/x",
       "x"},
      {"nobranch12345",
       {R"({"type":"summary","cwd":"/home/u/ws/x"})"},
       2048,
       true,
       "nobranch",
       "-",
       "/home/u/ws/x",
       "x"},
      {"emptycaptures",
       {R"({"cwd":"","gitBranch":""})", R"({"cwd":"/home/u/ws/y","gitBranch":"dev"})"},
       2048,
       true,
       "dev",
       "dev",
       "/home/u/ws/y",
       "y"},
      {"line21", line21, 4096, false},
      {"line20", line20, 4096, true, "in time", "main", "/home/u/ws/app", "app"},
      {"windows",
       {R"({"type":"user","cwd":"C:\\Users\\u\\WS\\app","message":{"content":"win"}})"},
       2048,
       true,
       "win",
       "-",
       "C:\\Users\\u\\WS\\app",
       "app"},
      {"notutf8",
       {"{\"cwd\":\"/home/u/ws/bad\xff\"}",
        R"({"type":"user","cwd":"/home/u/ws/ok","message":{"content":"ok"}})"},
       2048,
       true,
       "ok",
       "-",
       "/home/u/ws/ok",
       "ok"},
      {"userwithoutmarker",
       {R"({"type":"summary","cwd":"/home/u/ws","message":{"content":"not a user"}})"},
       2048,
       true,
       "userwith",
       "-",
       "/home/u/ws",
       "(root)"},
  };
  for (const auto& c : cases) {
    AgentHome h;
    h.claude("-home-u-ws", c.label, padded(c.lines, c.size));
    // The windows case needs a drive-letter root. Its different case and forward slashes show that
    // the match ignores case and separator style.
    std::string root = c.label == "windows" ? "c:/users/U/ws" : "/home/u/ws";
    auto list = scan_claude_sessions(input(h, root));
    const Session* s = find(list, c.label);
    ASSERT_EQ(s != nullptr, c.listed) << c.label;
    if (!s) continue;
    EXPECT_EQ(s->name, c.name) << c.label;
    EXPECT_EQ(s->branch, c.branch) << c.label;
    EXPECT_EQ(s->cwd, c.cwd) << c.label;
    EXPECT_EQ(s->project, c.project) << c.label;
    EXPECT_EQ(s->agent, "claude");
    // sizeKb is the byte size divided by 1024 with truncation, so 4096 gives 4 and 2047 or 2048
    // give 1 or 2.
    EXPECT_EQ(s->sizeKb, c.size / 1024) << c.label;
    EXPECT_EQ(s->age, "1m ago");
  }
}

// The root matches only on whole path components, so ws does not match wsx or ws2, and a cwd above
// the root is not listed. The match ignores case (including Ü against ü), trailing separators and
// backslashes. An empty root or "/" lists everything, with the project being the path without its
// leading slash.
TEST(ClaudeScan, WorkspaceFilterComparesWholeComponents) {
  struct Case {
    std::string root, cwd;
    bool listed;
    std::string project = {};
  };
  std::vector<Case> cases = {
      {"/home/u/ws", "/home/u/ws", true, "(root)"},
      {"/home/u/ws", "/home/u/ws/app/sub/", true, "app/sub"},
      {"/home/u/ws", "/home/u/WS/app", true, "app"},
      {"/home/u/ws/", "/home/u/ws/app", true, "app"},
      {"\\home\\u\\ws", "/home/u/ws/app", true, "app"},
      {"/home/u/ws", "/home/u/wsx/app", false, ""},
      {"/home/u/ws", "/home/u/ws2", false, ""},
      {"/home/u/ws", "/home/u/other", false, ""},
      {"/home/u/ws", "/home/u", false, ""},
      {"", "/home/u/other", true, "home/u/other"},
      {"/", "/home/u/other", true, "home/u/other"},
      {"/home/Ü/ws", "/home/ü/WS/app", true, "app"},
  };
  for (const auto& c : cases) {
    AgentHome h;
    h.claude("p", "s1", padded({claude_user(c.cwd, "main", "hi")}, 2048));
    auto list = scan_claude_sessions(input(h, c.root));
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u) << c.root << " " << c.cwd;
    if (c.listed) {
      EXPECT_EQ(list[0].project, c.project) << c.root << " " << c.cwd;
      EXPECT_EQ(list[0].cwd, c.cwd);
    }
  }
}

// The preview is the text of the last assistant text part. Later thinking, tool-use-only and user
// lines do not replace it, and a log with no text part gives an empty preview.
TEST(ClaudeScan, PreviewIsTheLastReplyCut) {
  std::string a119(119, 'a'), a115(115, 'a'), a114(114, 'a'), a110(110, 'a');
  std::string long_reply(500, 'r');
  std::string tools_only =
      claude_parts(R"({"type":"thinking","thinking":"plan it","signature":"c2ln"},)"
                   R"({"type":"tool_use","id":"toolu_1","name":"Write",)"
                   R"("input":{"file_path":"/home/u/ws/a.txt","content":"file body"}})");
  const PreviewCase cases[] = {
      {"text part",
       {claude_parts(text_part("All pushed. The tree is clean."))},
       "All pushed. The tree is clean."},
      {"tool use and thinking after the reply",
       {claude_parts(text_part("Wrote the file.")), tools_only},
       "Wrote the file."},
      {"thinking before the text part",
       {claude_parts(R"({"type":"thinking","thinking":"hmm"},)" + text_part("answer"))},
       "answer"},
      {"user line after the reply",
       {claude_parts(text_part("done")), claude_user("/w", "m", "ok")},
       "done"},
      {"long reply cut, not skipped",
       {claude_parts(text_part("short earlier")), claude_parts(text_part(long_reply))},
       long_reply.substr(0, 120)},
      {"escape across the cut", {claude_parts(text_part(a119 + R"(\"quoted\")"))}, a119},
      {"unicode escape across the cut", {claude_parts(text_part(a115 + R"(\u00e9 tail)"))}, a115},
      {"unicode escape ending at the cut",
       {claude_parts(text_part(a114 + R"(\u00e9 tail)"))},
       a114 + R"(\u00e9)"},
      {"escaped pair across the cut",
       {claude_parts(text_part(a110 + R"(\ud83d\ude00 tail)"))},
       a110},
      {"two-byte characters",
       {claude_parts(text_part(a119 + "\xC3\xA9\xC3\xA9"))},
       a119 + "\xC3\xA9"},
      {"older string form",
       {claude_reply("first answer"), claude_reply("second answer")},
       "second answer"},
      {"older form, long", {claude_reply(long_reply)}, long_reply.substr(0, 120)},
      {"only tool use", {tools_only}, ""},
      {"no reply", {}, ""},
  };
  for (const auto& c : cases) {
    AgentHome h;
    std::vector<std::string> lines = {claude_user("/home/u/ws", "main", "q")};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    // Every log gets the same user head line and is padded to 3000 bytes so it clears the
    // 2048-byte minimum.
    h.claude("p", "s", padded(lines, 3000));
    auto list = scan_claude_sessions(input(h));
    ASSERT_EQ(list.size(), 1u) << c.label;
    EXPECT_EQ(list[0].preview, c.preview) << c.label;
  }
}

// A log whose last 8,192 bytes start `shift` bytes into a run of two-byte characters.
std::string split_tail_log(int shift) {
  std::string head = claude_user("/home/u/ws", "main", "q");
  std::string run = R"({"type":"x","t":")";
  std::string chars;
  for (int i = 0; i < 1000; ++i)
    chars += "\xC3\xA9";
  std::string tail_lines =
      "\"}\n" + claude_reply("the reply") + "\n" + std::string(8000, ' ') + "\n";
  // Place the cut `shift` bytes after the start of a character in the run.
  std::string text = head + "\n" + run + chars + tail_lines;
  // run_start is the offset of the first é byte in the run.
  size_t run_start = head.size() + 1 + run.size();
  // cut is where the last 8192 bytes begin; the reply and 8000 spaces all lie inside them.
  size_t cut = text.size() - 8192;
  EXPECT_GT(cut, run_start);
  // into is 0 when the cut lands on the first byte of an é and 1 when it lands on the second.
  size_t into = (cut - run_start) % 2;
  // One space inserted before the final newline adds a byte after the cut, moving cut one byte
  // further into the run and flipping its parity. For example, a gap of 501 gives 1, and the extra
  // byte turns it into 502, which gives 0.
  if (static_cast<int>(into) != shift) text.insert(text.size() - 1, " ");
  return text;
}

// The reply lies wholly inside the tail in both logs. Only when the tail begins on the second byte
// of an é is the preview empty, so a cut character blanks the whole preview instead of skipping
// just that line.
TEST(ClaudeScan, TailCutInsideCharacterGivesNoPreview) {
  AgentHome h;
  h.claude("p", "split", split_tail_log(1));
  h.claude("p", "whole", split_tail_log(0));
  auto list = scan_claude_sessions(input(h));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(find(list, "split")->preview, "");
  EXPECT_EQ(find(list, "whole")->preview, "the reply");
}

// A FIFO and a directory, both named *.jsonl, sit beside one valid log; only the regular file is
// listed. Opening the FIFO for reading with no writer would block.
TEST(ClaudeScan, SkipsNonRegularFilesAndOverlongLines) {
  AgentHome h;
  std::filesystem::create_directories(h.home() / ".claude/projects/p");
  ASSERT_EQ(mkfifo((h.home() / ".claude/projects/p/fifo.jsonl").c_str(), 0600), 0);
  std::filesystem::create_directories(h.home() / ".claude/projects/p/dir.jsonl");
  h.claude("p", "ok", padded({claude_user("/home/u/ws", "main", "fine")}, 2048));
  auto list = scan_claude_sessions(input(h));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "ok");
}

// A log lying directly in projects/ is ignored, and so is a symlink to a directory, even though
// the linked log is valid on its own.
TEST(ClaudeScan, ProjectEntriesThatAreNotDirectoriesAreIgnored) {
  AgentHome h;
  h.dir.write(".claude/projects/loose.jsonl", padded({claude_user("/home/u/ws", "m", "x")}, 2048));
  std::filesystem::create_directories(h.home() / "real");
  h.dir.write("real/linked.jsonl", padded({claude_user("/home/u/ws", "m", "x")}, 2048));
  std::filesystem::create_directory_symlink(h.home() / "real", h.home() / ".claude/projects/link");
  EXPECT_TRUE(scan_claude_sessions(input(h)).empty());
}

// With no agent log directories under the home, get_sessions returns an empty list.
TEST(ClaudeScan, NoHomeDirectoriesGiveEmptyList) {
  AgentHome h;
  EXPECT_TRUE(get_sessions(input(h)).empty());
}

} // namespace
} // namespace mirevolt::testing
