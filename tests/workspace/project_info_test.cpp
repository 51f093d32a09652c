#include "core/projects/info.hpp"
#include "git_repo.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace mirevolt::testing;

namespace mirevolt {
namespace {

// Each case pairs a counter function with input text, so every format goes through one loop and
// the case name is reported on failure.
struct CountCase {
  const char* name;
  uint32_t (*count)(std::string_view);
  std::string text;
  uint32_t expected;
};

TEST(DependencyCounts, Examples) {
  // In package.json, a dependencies group given as an array counts nothing, so only the one
  // devDependencies entry is counted. A dotted Cargo header counts its two key lines. Headers must
  // start the line, and target-specific tables count nothing. Requirements files skip comments, -r
  // lines and blanks, and handle CRLF. In go.mod, the block and the single require give 3.
  // `require(` without a space counts 0, and a comment inside a block is counted.
  const std::vector<CountCase> cases = {
      {"package three plus two", count_package_json_text,
       R"({"dependencies":{"a":"1","b":"1","c":"1"},"devDependencies":{"d":"1","e":"1"}})", 5},
      {"package array value", count_package_json_text,
       R"({"dependencies":["a","b"],"devDependencies":{"d":"1"}})", 1},
      {"package invalid", count_package_json_text, R"({"dependencies":)", 0},
      {"package not an object", count_package_json_text, "[1,2]", 0},
      {"cargo features between", count_cargo_text,
       "[package]\nname = \"x\"\n\n[dependencies]\nserde = \"1\"\ntokio = { version = \"1\" }\n\n"
       "[features]\ndefault = [\"a\"]\n\n[dev-dependencies]\ntempfile = \"3\"\n",
       4},
      {"cargo dev before features", count_cargo_text,
       "[package]\nname = \"x\"\n\n[dependencies]\nserde = \"1\"\ntokio = { version = \"1\" }\n\n"
       "[dev-dependencies]\ntempfile = \"3\"\n\n[features]\ndefault = [\"a\"]\n",
       3},
      {"cargo dotted header", count_cargo_text,
       "[dependencies.serde]\nversion = \"1\"\nfeatures = [\"derive\"]\n", 2},
      {"cargo comments and blanks", count_cargo_text,
       "[dependencies]\n# a = 1\n\n  b = 2  \nnot a dependency\n", 1},
      {"cargo header not at line start", count_cargo_text, " [dependencies]\na = 1\n", 0},
      {"cargo target dependencies not counted", count_cargo_text,
       "[target.'cfg(unix)'.dependencies]\nlibc = \"0.2\"\n", 0},
      {"cargo none", count_cargo_text, "[package]\nname = \"x\"\n", 0},
      {"requirements", count_requirements_text, "requests==2.0\n# comment\n-r other.txt\n\n", 1},
      {"requirements crlf", count_requirements_text, "a\r\n  b  \r\n", 2},
      {"go.mod block and single", count_go_mod_text,
       "module x\n\ngo 1.21\n\nrequire (\n\tgithub.com/a/b v1.0.0\n\tgithub.com/c/d v1.2.0\n)\n\n"
       "require github.com/e/f v0.1.0\n",
       3},
      {"go.mod require( without blank", count_go_mod_text, "require(\n\tgithub.com/a/b v1.0.0\n)\n",
       0},
      {"go.mod comment in block counts", count_go_mod_text,
       "require (\n// indirect note\ngithub.com/a/b v1\n)\n", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.count(c.text), c.expected) << c.name;
}

TEST(DependencyFiles, FixedOrderAndDesktopShellManifest) {
  TempDir t;
  t.write("go.mod", "require x v1\n");
  t.write("requirements.txt", "a\nb\n");
  t.write("package.json", "not json");
  t.write("src-tauri/Cargo.toml", "[dependencies]\na = 1\nb = 2\n");
  // Records come in the fixed order package.json, Cargo manifest, requirements.txt, go.mod. A
  // package.json that does not parse still gives a record with count 0. src-tauri/Cargo.toml fills
  // the Cargo slot while no root Cargo.toml exists.
  auto files = dependency_files(t.path());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].filename, "package.json");
  EXPECT_EQ(files[0].depCount, 0u);
  EXPECT_EQ(files[1].filename, "src-tauri/Cargo.toml");
  EXPECT_EQ(files[1].depCount, 2u);
  EXPECT_EQ(files[2].filename, "requirements.txt");
  EXPECT_EQ(files[3].filename, "go.mod");
  EXPECT_EQ(files[3].depCount, 1u);

  // Once a root Cargo.toml exists it takes that slot, and there are still four records.
  t.write("Cargo.toml", "[dependencies]\nz = 1\n");
  files = dependency_files(t.path());
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[1].filename, "Cargo.toml");
  EXPECT_EQ(files[1].depCount, 1u);

  t.write("requirements.txt", "ok\n\xff\xfe\n");
  files = dependency_files(t.path());
  EXPECT_EQ(files[2].depCount, 0u); // not UTF-8: record kept, count 0
}

TEST(Languages, ExtensionsFoldedAndMerged) {
  TempDir t;
  t.write("a.PY", "");
  t.write("b.py", "");
  t.write("c.cc", "");
  t.write("d.cpp", "");
  t.write("e.CXX", "");
  t.write("notes.txt", "");
  t.write("Makefile", "");
  t.write(".bashrc", "");
  t.write("data.json", "{\"x\": \"TODO\"}");
  ScanTally tally;
  // All nine files count toward the total, with or without an extension. The marked line inside
  // data.json is not collected.
  scan_project_tree(t.path(), tally, t.path());
  EXPECT_EQ(tally.totalFiles, 9u);
  EXPECT_TRUE(tally.todos.empty());
  auto langs = language_stats(tally.extensions);
  // Extensions fold case before grouping. cc, cpp and CXX merge into C++ with 3 files, and PY and
  // py into Python with 2. txt and extensionless names have no language. language_for_extension
  // itself is case-sensitive, so "MD" gives nothing.
  ASSERT_EQ(langs.size(), 3u);
  EXPECT_EQ(langs[0].name, "C++");
  EXPECT_EQ(langs[0].fileCount, 3u);
  EXPECT_EQ(langs[1].name, "Python");
  EXPECT_EQ(langs[1].fileCount, 2u);
  EXPECT_EQ(langs[2].name, "JSON");
  EXPECT_EQ(language_for_extension("md"), "Markdown");
  EXPECT_FALSE(language_for_extension("MD"));
  EXPECT_FALSE(language_for_extension("txt"));
}

TEST(ScanProjectTree, MarkedLinesPathsTrimmingAndCaps) {
  TempDir t;
  t.write("src/main.rs", "fn main() {}\n\n   // TODO: first   \r\n// todo lower\n// FIXME too\n");
  std::string long_line = "// TODO " + std::string(400, 'y');
  t.write("long.py", "  " + long_line + "  \n");
  t.write("uni.md", "TODO " + std::string(300, 'x').replace(0, 2, "\xc3\xa9") + "\n");
  t.write("node_modules/m/index.js", "// TODO hidden\n");
  t.write("deep/build/x.js", "// TODO hidden\n");
  // big.rs is counted as a file but not read for markers. edge.rs, at 511999 bytes, is read, so
  // the size limit falls between the two.
  t.write("big.rs", "// TODO big\n" + std::string(600'000, ' '));
  std::string edge = "// TODO edge\n";
  edge += std::string(511'999 - edge.size(), ' ');
  t.write("edge.rs", edge);
  // Neither link is followed or counted, which is why totalFiles is 5: main.rs, long.py, uni.md,
  // big.rs and edge.rs. node_modules and the nested build folder are skipped.
  fs::create_directory_symlink(t / "src", t / "srclink");
  fs::create_symlink(t / "src" / "main.rs", t / "filelink.rs");

  ScanTally tally;
  scan_project_tree(t.path(), tally, t.path());
  EXPECT_EQ(tally.totalFiles, 5u);
  std::map<std::string, std::vector<std::pair<uint32_t, std::string>>> by_file;
  for (const auto& e : tally.todos)
    by_file[e.file].emplace_back(e.line, e.text);
  ASSERT_EQ(by_file.count("src/main.rs"), 1u);
  EXPECT_EQ(by_file["src/main.rs"], (std::vector<std::pair<uint32_t, std::string>>{
                                        {3, "// TODO: first"}, {5, "// FIXME too"}}));
  ASSERT_EQ(by_file["long.py"].size(), 1u);
  // Marked text is cut to 200 characters. In uni.md a two-byte character makes that 201 bytes.
  EXPECT_EQ(by_file["long.py"][0].second, long_line.substr(0, 200));
  ASSERT_EQ(by_file["uni.md"].size(), 1u);
  EXPECT_EQ(by_file["uni.md"][0].second.size(), 201u); // 200 characters, one of two bytes
  EXPECT_EQ(by_file.count("edge.rs"), 1u);
  EXPECT_EQ(by_file.count("big.rs"), 0u);
  EXPECT_EQ(tally.todos.size(), 5u);
}

TEST(ScanProjectTree, StopsAtTwentyEntriesButKeepsCounting) {
  TempDir t;
  std::string lines;
  for (int i = 0; i < 25; ++i)
    lines += "// TODO " + std::to_string(i) + "\n";
  t.write("a.go", lines);
  t.write("b.txt", "TODO not a scanned kind\n");
  ScanTally tally;
  scan_project_tree(t.path(), tally, t.path());
  ASSERT_EQ(tally.todos.size(), 20u);
  EXPECT_EQ(tally.todos.back().line, 20u);
  EXPECT_EQ(tally.todos.back().text, "// TODO 19");

  // After the cap is reached, sub/b.go is still counted as a file and under go. That gives go 3
  // and a total of 4 with b.txt, but no new entry.
  t.write("sub/b.go", "// TODO never read\n");
  t.write("sub/c.go", "");
  tally = {};
  scan_project_tree(t.path(), tally, t.path());
  EXPECT_EQ(tally.todos.size(), 20u);
  EXPECT_EQ(tally.totalFiles, 4u);
  EXPECT_EQ(tally.extensions["go"], 3u);
}

TEST(ProjectInfo, MissingPathIsAnError) {
  TempDir t;
  auto r = get_project_info((t / "nope").string());
  ASSERT_FALSE(r);
  // The error text is the fixed prefix followed by the path exactly as given.
  EXPECT_EQ(r.error(), "Workspace not found: " + (t / "nope").string());
}

TEST(ProjectInfo, NonRepositoryStillListsFiles) {
  TempDir t;
  GitEnv env(t / "home");
  t.write("p/main.py", "# TODO x\n");
  t.write("p/requirements.txt", "a\n");
  auto r = get_project_info((t / "p").string());
  ASSERT_TRUE(r) << r.error();
  const auto& info = *r;
  EXPECT_EQ(info.branch, "");
  EXPECT_TRUE(info.recentCommits.empty());
  EXPECT_EQ(info.contributorsCount, 0u);
  EXPECT_EQ(info.totalFiles, 2u);
  ASSERT_EQ(info.todos.size(), 1u);
  EXPECT_EQ(info.todos[0].file, "main.py");
  ASSERT_EQ(info.dependencyFiles.size(), 1u);

  auto j = to_json(info);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"branch", "recentCommits", "contributorsCount", "languages",
                                      "todos", "dependencyFiles", "totalFiles"}));
  EXPECT_EQ(dump_json(j["todos"][0]), R"({"file":"main.py","line":1,"text":"# TODO x"})");

  // A file passes the existence test and gives an empty summary.
  auto f = get_project_info((t / "p" / "main.py").string());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->totalFiles, 0u);
}

TEST(ProjectInfo, RepositoryBranchLogAndContributors) {
  TempDir t;
  GitEnv env(t / "home");
  fs::path repo = t / "repo";
  init_repo(repo);
  // main gets twelve commits by one author and then one by a second. side adds a third author's
  // commit, and work starts at main. The log holds the 10 newest reachable commits, from the
  // second author's commit down to "change 4". Contributors count authors across all branches,
  // giving 3.
  for (int i = 1; i <= 12; ++i)
    commit_as(repo, "change " + std::to_string(i), "Ada");
  commit_as(repo, "by bob", "Bob");
  git(repo, {"checkout", "-q", "-b", "side"});
  commit_as(repo, "by cy", "Cy");
  git(repo, {"checkout", "-q", "main"});
  git(repo, {"checkout", "-q", "-b", "work"});
  t.write("repo/lib.rs", "// FIXME later\n");

  auto r = get_project_info(repo.string());
  ASSERT_TRUE(r) << r.error();
  const auto& info = *r;
  EXPECT_EQ(info.branch, "work");
  ASSERT_EQ(info.recentCommits.size(), 10u);
  EXPECT_TRUE(info.recentCommits[0].ends_with(" by bob")) << info.recentCommits[0];
  EXPECT_TRUE(info.recentCommits[9].ends_with(" change 4")) << info.recentCommits[9];
  EXPECT_EQ(info.contributorsCount, 3u); // --all includes the side branch
  EXPECT_EQ(info.totalFiles, 1u);        // .git is never walked
  ASSERT_EQ(info.todos.size(), 1u);
  EXPECT_EQ(info.todos[0].file, "lib.rs");
}

TEST(ProjectInfo, HangingGitGivesEmptyFields) {
  TempDir t;
  t.write("slowgit", "#!/bin/sh\necho main\nexec sleep 60\n");
  fs::permissions(t / "slowgit", fs::perms::owner_all);
  t.write("p/a.rs", "");
  // The slow git prints main and then hangs, yet the branch comes back empty, so output from a
  // killed call is dropped. The file walk still reports a.rs.
  auto r = get_project_info((t / "p").string(),
                            {(t / "slowgit").string(), std::chrono::milliseconds(100)});
  const auto& info = *r;
  EXPECT_EQ(info.branch, "");
  EXPECT_TRUE(info.recentCommits.empty());
  EXPECT_EQ(info.totalFiles, 1u);
}

} // namespace
} // namespace mirevolt
