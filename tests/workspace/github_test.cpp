/*
 * Tests reading pull requests, issues and CI runs through the gh command-line tool. FakeGh puts a
 * script first on PATH that logs its arguments and answers each subcommand from a JSON file. This
 * lets tests check the exact commands, the parsing, failures within one list, and timeouts. A bad
 * record, a non-zero exit or invalid UTF-8 empties only its own list. A missing program is an
 * error only through read_github_info.
 */
#include "integrations/github.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace mirevolt::testing;

namespace mirevolt {
namespace {

// The first record carries an extra key that must not reach the output. The second has a null
// author, which must be kept.
const char* kPrs =
    R"([{"number":7,"title":"Fix","state":"OPEN","author":{"login":"ada","is_bot":false},"updatedAt":"2024-01-02T03:04:05Z","url":"https://github.com/o/r/pull/7","extra":1},
{"number":8,"title":"Ghost","state":"OPEN","author":null,"updatedAt":"2024-01-03T00:00:00Z","url":"u8"}])";
const char* kIssues =
    R"([{"number":3,"title":"Bug","state":"OPEN","labels":[{"name":"bug","color":"red"},{"name":"ui"}],"updatedAt":"t","url":"u3"}])";
// The null conclusion in the second run makes the whole runs list fail to parse.
const char* kRunsWithNull =
    R"([{"databaseId":1,"displayTitle":"CI","status":"completed","conclusion":"success","url":"r1"},
{"databaseId":2,"displayTitle":"CI","status":"in_progress","conclusion":null,"url":"r2"}])";
const char* kRuns =
    R"([{"databaseId":1,"displayTitle":"CI","status":"completed","conclusion":"success","url":"r1"}])";

// A fake `gh` on PATH that answers each list from a file of the temporary directory.
class FakeGh {
public:
  FakeGh() : path_("PATH", (t_.path().string() + ":" + getenv("PATH")).c_str()) {}
  void script(const std::string& body) {
    t_.write("gh", "#!/bin/sh\n" + body);
    fs::permissions(t_ / "gh", fs::perms::owner_all);
  }
  void answers(const std::string& prs, const std::string& issues, const std::string& runs,
               int run_exit = 0) {
    t_.write("prs.json", prs);
    t_.write("issues.json", issues);
    t_.write("runs.json", runs);
    std::string d = t_.path().string();
    // Each call's arguments are appended to args. pr, issue and run are answered from their own
    // files. Only run exits with run_exit, so a failing exit affects a single list.
    script("echo \"$@\" >> '" + d + "/args'\ncase \"$1\" in\n  pr) cat '" + d +
           "/prs.json';;\n  issue) cat '" + d + "/issues.json';;\n  run) cat '" + d +
           "/runs.json'; exit " + std::to_string(run_exit) + ";;\nesac\n");
  }
  std::string args() const { return TempDir::read(t_ / "args"); }
  const fs::path& dir() const { return t_.path(); }

private:
  TempDir t_;
  ScopedEnv path_;
};

TEST(GitHub, ReadsThreeListsWithFixedArguments) {
  FakeGh gh;
  gh.answers(kPrs, kIssues, kRuns);
  GitHubInfo info = get_github_info(gh.dir().string());
  ASSERT_EQ(info.prs.size(), 2u);
  EXPECT_EQ(info.prs[0].number, 7u);
  EXPECT_EQ(info.prs[0].author["login"], "ada");
  EXPECT_TRUE(info.prs[1].author.is_null());
  ASSERT_EQ(info.issues.size(), 1u);
  EXPECT_EQ(info.issues[0].labels.size(), 2u);
  ASSERT_EQ(info.ciRuns.size(), 1u);
  // The argument log fixes the call order, the requested fields, and the limits: ten pull
  // requests, ten issues and five runs.
  EXPECT_EQ(gh.args(), "pr list --json number,title,state,author,updatedAt,url --limit 10\n"
                       "issue list --json number,title,state,labels,updatedAt,url --limit 10\n"
                       "run list --json databaseId,displayTitle,status,conclusion,url --limit 5\n");
  // Nested objects such as author and labels come out with sorted keys. Record fields keep a fixed
  // order, and extra is dropped.
  EXPECT_EQ(
      dump_json(to_json(info)),
      R"({"prs":[{"number":7,"title":"Fix","state":"OPEN","author":{"is_bot":false,"login":"ada"},"updatedAt":"2024-01-02T03:04:05Z","url":"https://github.com/o/r/pull/7"},)"
      R"({"number":8,"title":"Ghost","state":"OPEN","author":null,"updatedAt":"2024-01-03T00:00:00Z","url":"u8"}],)"
      R"("issues":[{"number":3,"title":"Bug","state":"OPEN","labels":[{"color":"red","name":"bug"},{"name":"ui"}],"updatedAt":"t","url":"u3"}],)"
      R"("ciRuns":[{"databaseId":1,"displayTitle":"CI","status":"completed","conclusion":"success","url":"r1"}]})");
}

TEST(GitHub, OneBadElementEmptiesOnlyItsList) {
  FakeGh gh;
  gh.answers(kPrs, kIssues, kRunsWithNull);
  GitHubInfo info = get_github_info(gh.dir().string());
  EXPECT_EQ(info.prs.size(), 2u);
  EXPECT_EQ(info.issues.size(), 1u);
  EXPECT_TRUE(info.ciRuns.empty());
}

TEST(GitHub, NonZeroExitEmptiesThatList) {
  FakeGh gh;
  // Exit status 1 from run empties ciRuns even though its file held a valid list.
  gh.answers(kPrs, kIssues, kRuns, 1);
  GitHubInfo info = get_github_info(gh.dir().string());
  EXPECT_EQ(info.prs.size(), 2u);
  EXPECT_TRUE(info.ciRuns.empty());
}

TEST(GitHub, ParsingRejectsWhatIsNotAnArrayOfCompleteRecords) {
  // Rejected in turn: empty text, an object, text after the array, a negative number, a fractional
  // number, a missing labels key, a null title, labels given as an object, and an array element
  // that is not an object.
  const std::vector<std::string> bad = {
      "",
      "{}",
      std::string(kIssues) + " []",
      R"([{"number":-3,"title":"Bug","state":"OPEN","labels":[],"updatedAt":"t","url":"u"}])",
      R"([{"number":3.5,"title":"Bug","state":"OPEN","labels":[],"updatedAt":"t","url":"u"}])",
      R"([{"number":3,"title":"Bug","state":"OPEN","updatedAt":"t","url":"u"}])",
      R"([{"number":3,"title":null,"state":"OPEN","labels":[],"updatedAt":"t","url":"u"}])",
      R"([{"number":3,"title":"Bug","state":"OPEN","labels":{},"updatedAt":"t","url":"u"}])",
      R"([1])",
  };
  for (const auto& text : bad)
    EXPECT_FALSE(parse_github_issues(text)) << text;
  // Whitespace around the array is accepted. An empty array parses to an empty list, which is
  // distinct from a failure.
  EXPECT_TRUE(parse_github_issues(std::string("\n ") + kIssues + "\n "));
  auto empty = parse_github_issues("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A pull request without an author key is rejected, while a null author is accepted above.
  EXPECT_FALSE(
      parse_github_prs(R"([{"number":1,"title":"t","state":"s","updatedAt":"u","url":"u"}])"));
}

TEST(GitHub, MissingProgramOrDirectoryGivesEmptyListsInOrder) {
  TempDir t;
  // With no gh program every list is empty, and the JSON still keeps the order prs, issues,
  // ciRuns.
  GitHubInfo info = get_github_info(t.path().string(), {(t / "no-gh").string(), kGhTimeout});
  EXPECT_EQ(dump_json(to_json(info)), R"({"prs":[],"issues":[],"ciRuns":[]})");
  FakeGh gh;
  gh.answers(kPrs, kIssues, kRuns);
  // Even with a working fake on PATH, a missing directory yields empty lists.
  EXPECT_TRUE(get_github_info((t / "missing").string()).prs.empty());
}

TEST(GitHub, TheCommandTellsAMissingProgramFromAnEmptyAnswer) {
  TempDir t;
  // read_github_info reports a missing program as an error. A gh that runs and exits with failure
  // gives success with empty lists.
  auto missing = read_github_info(t.path().string(), {(t / "no-gh").string(), kGhTimeout});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "gh not found");
  FakeGh gh;
  gh.script("exit 1\n");
  auto failing = read_github_info(gh.dir().string());
  ASSERT_TRUE(failing);
  EXPECT_EQ(dump_json(to_json(*failing)), R"({"prs":[],"issues":[],"ciRuns":[]})");
}

TEST(GitHub, InvalidUtf8OutputIsRejected) {
  FakeGh gh;
  // The invalid byte sits inside the first title, so prs is rejected while issues still parses.
  gh.answers(R"([{"number":7,"title":"F)"
             "\xff"
             R"(","state":"OPEN","author":null,"updatedAt":"t","url":"u"}])",
             kIssues, kRuns);
  GitHubInfo info = get_github_info(gh.dir().string());
  EXPECT_TRUE(info.prs.empty());
  EXPECT_EQ(info.issues.size(), 1u);
}

TEST(GitHub, HangingGhIsKilledAtTheTimeout) {
  FakeGh gh;
  // The script prints a valid empty array and then sleeps. With a 150 ms limit, each call is
  // killed and its list comes back empty.
  gh.script("echo '[]'\nexec sleep 60\n");
  GitHubInfo info = get_github_info(gh.dir().string(), {"gh", std::chrono::milliseconds(150)});
  EXPECT_TRUE(info.prs.empty());
  EXPECT_TRUE(info.issues.empty());
  EXPECT_TRUE(info.ciRuns.empty());
}

} // namespace
} // namespace mirevolt
