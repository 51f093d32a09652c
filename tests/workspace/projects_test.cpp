/*
 * Tests the workspace project listing and its helpers. These are the exact-name skip list, typing
 * a project by its marker files, the listing with session counts, reading working directories from
 * session logs under a home directory, and the Unicode text helpers. A project's session count
 * comes from recorded directories that are lower-cased and matched against the lower-cased project
 * path by plain prefix.
 */
#include "core/projects/list.hpp"
#include "core/projects/skip.hpp"
#include "core/projects/text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using mirevolt::testing::TempDir;

namespace mirevolt {
namespace {

TEST(SkippedDirs, ExactNamesOnly) {
  for (auto name : {"node_modules", ".git", "target", "dist", "build", "__pycache__", ".next",
                    ".nuxt", "vendor", ".venv", "venv"})
    EXPECT_TRUE(is_skipped_dir(name)) << name;
  // Matching is exact and case-sensitive, so Build, Target and near misses are not skipped.
  for (auto name : {"Build", "node_modules2", "src", "", ".github", "Target"})
    EXPECT_FALSE(is_skipped_dir(name)) << name;
}

struct MarkerCase {
  std::vector<std::string> entries; // a trailing "/" makes a directory
  // The expected type, empty when no marker matches.
  std::string type;
};

TEST(ProjectType, MarkerTable) {
  // The table fixes a priority order: rust over node, node over go, go over java, and dotnet over
  // git. .git decides only when nothing else matches. A name ending in .csproj or .sln counts, so
  // App.csproj.bak does not.
  const std::vector<MarkerCase> cases = {
      {{"Cargo.toml", "package.json"}, "rust"},
      {{"package.json", "go.mod"}, "node"},
      {{"requirements.txt"}, "python"},
      {{"pyproject.toml"}, "python"},
      {{"go.mod", "pom.xml"}, "go"},
      {{"pom.xml"}, "java"},
      {{"build.gradle"}, "java"},
      {{"App.csproj"}, "dotnet"},
      {{"Thing.sln", ".git/"}, "dotnet"},
      {{".git/"}, "git"},
      {{"Cargo.toml/"}, "rust"}, // any kind of entry counts
      {{"README.md", "src/"}, ""},
      {{"App.csproj.bak"}, ""},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's markers out of the next.
    TempDir t;
    for (const auto& e : c.entries) {
      if (e.ends_with('/'))
        fs::create_directories(t / e);
      else
        t.write(e, "x");
    }
    EXPECT_EQ(project_type_of(t.path()), c.type) << c.entries.front();
  }
}

TEST(ProjectType, MarkerThroughSymlinkCountsDanglingDoesNot) {
  TempDir t;
  t.write("real/go.mod", "module x");
  fs::create_directories(t / "a");
  // A link to a marker counts, but a link whose target is missing does not.
  fs::create_symlink(t / "real" / "go.mod", t / "a" / "go.mod");
  EXPECT_EQ(project_type_of(t / "a"), "go");
  fs::create_directories(t / "b");
  fs::create_symlink(t / "missing", t / "b" / "go.mod");
  EXPECT_EQ(project_type_of(t / "b"), "");
}

TEST(WorkspaceProjects, RootThatIsMissingOrAFileGivesNothing) {
  TempDir t;
  t.write("file", "x");
  EXPECT_TRUE(list_workspace_projects((t / "file").string(), t / "home").empty());
  EXPECT_TRUE(list_workspace_projects((t / "missing").string(), t / "home").empty());
  EXPECT_TRUE(list_workspace_projects("", t / "home").empty());
}

TEST(WorkspaceProjects, ListsMarkedDirectoriesSortedByLowerCasedName) {
  TempDir t;
  fs::path ws = t / "ws";
  t.write("ws/beta/package.json", "{}");
  t.write("ws/Alpha/Cargo.toml", "");
  fs::create_directories(ws / "gamma" / ".git");
  t.write("ws/node_modules/package.json", "{}");
  t.write("ws/target/Cargo.toml", "");
  t.write("ws/.config/Cargo.toml", "");
  t.write("ws/Build/go.mod", "");
  t.write("ws/plain/README.md", "");
  t.write("ws/file.txt", "");
  fs::create_directory_symlink(ws / "Alpha", ws / "linked");

  // Alpha, beta, Build and gamma sort by lower-cased name. node_modules and target are skipped,
  // and .config, plain, file.txt and the directory link linked are not listed. Build stays because
  // skipping is case-sensitive. No session logs exist under home, so every count is zero.
  auto projects = list_workspace_projects(ws.string(), t / "home");
  std::vector<std::string> names;
  for (const auto& p : projects)
    names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Build", "gamma"}));
  EXPECT_EQ(projects[0].projectType, "rust");
  EXPECT_FALSE(projects[0].hasGit);
  EXPECT_EQ(projects[0].path, (ws / "Alpha").string());
  EXPECT_EQ(projects[0].workspace, ws.string());
  EXPECT_EQ(projects[3].projectType, "git");
  EXPECT_TRUE(projects[3].hasGit);

  auto j = to_json(projects[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "workspace", "projectType", "hasGit",
                                            "sessionCount"}));
}

// Builds a two-line log whose second line records the given directory, padded past 2100 bytes. The
// small log in the next test shows that short files are not counted. The argument is pasted into
// the JSON text as it is.
std::string claude_log(const std::string& cwd_json) {
  std::string line = R"({"type":"user","cwd":")" + cwd_json + R"(","pad":")";
  line += std::string(2100, 'x') + "\"}\n";
  return R"({"type":"summary"})"
         "\n" +
         line;
}

TEST(WorkspaceProjects, SessionCountsUsePlainPrefixOfLowerCasedPath) {
  TempDir t;
  fs::path ws = t / "ws";
  t.write("ws/app/package.json", "{}");
  t.write("ws/app2/package.json", "{}");
  t.write("ws/other/package.json", "{}");
  std::string app2 = (ws / "APP2").string();
  t.write("home/.claude/projects/p1/a.jsonl", claude_log(app2));
  t.write("home/.claude/projects/p1/b.jsonl", claude_log((ws / "app" / "sub").string()));
  // Too small, wrong extension, or not a directory of logs: not counted.
  t.write("home/.claude/projects/p1/small.jsonl", R"({"cwd":")" + (ws / "app").string() + "\"}\n");
  t.write("home/.claude/projects/p1/c.json", claude_log((ws / "app").string()));
  t.write("home/.claude/projects/loose.jsonl", claude_log((ws / "app").string()));

  // The APP2 log lower-cases to a path beginning with the app path, so app gets 2 together with
  // the sub log, and app2 gets 1. The small file, the .json file and the loose log directly under
  // projects add nothing.
  auto projects = list_workspace_projects(ws.string(), t / "home");
  ASSERT_EQ(projects.size(), 3u);
  EXPECT_EQ(projects[0].name, "app");
  EXPECT_EQ(projects[0].sessionCount, 2u); // its own and app2's, a plain prefix
  EXPECT_EQ(projects[1].name, "app2");
  EXPECT_EQ(projects[1].sessionCount, 1u);
  EXPECT_EQ(projects[2].sessionCount, 0u);
}

TEST(ClaudeSessionDirs, FirstMatchWithinTwentyLinesBackslashesNormalised) {
  TempDir t;
  std::string pad(2100, 'x');
  std::string late;
  for (int i = 0; i < 20; ++i)
    late += R"({"n":1})"
            "\n";
  late += R"({"cwd":"/late"})"
          "\n" +
          pad;
  t.write("h/.claude/projects/p/late.jsonl", late);
  // Only the first directory found is used. It is lower-cased, and its backslashes become slashes.
  t.write("h/.claude/projects/p/win.jsonl", R"({"cwd":"C:\\Users\\Me\\Proj"})"
                                            "\n"
                                            R"({"cwd":"/second"})"
                                            "\n" +
                                                pad);
  std::string bad = "\xff\xfe"
                    R"("cwd":"/bad")"
                    "\n"
                    R"({"cwd":"/Good"})"
                    "\n" +
                    pad;
  // The first line is not readable and is passed over, so the second line's directory is used,
  // lower-cased.
  t.write("h/.claude/projects/p/bad.jsonl", bad);
  // A FIFO with a log's name is passed over, not waited on.
  ASSERT_EQ(mkfifo((t / "h/.claude/projects/p/fifo.jsonl").c_str(), 0600), 0);
  auto dirs = claude_session_dirs(t / "h");
  // Sorting makes the comparison independent of the order in which logs are read.
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"/good", "c:/users/me/proj"}));
}

TEST(ProjectText, LowerCasingTrimmingAndExtensions) {
  // unicode_lower handles non-ASCII letters, and trim_unicode strips Unicode spaces as well as
  // ASCII ones. name_extension takes the text after the last dot. It gives nothing for a dotless
  // name or one whose only dot leads it, and an empty string for a trailing dot. utf8_prefix
  // counts characters, not bytes.
  EXPECT_EQ(unicode_lower("ÄBC-Ωx"), "äbc-ωx");
  EXPECT_EQ(trim_unicode("\u00a0 \t a b \u3000\n"), "a b");
  EXPECT_EQ(trim_unicode("\xe2\x80"), "\xe2\x80"); // cut sequence: no overrun
  EXPECT_EQ(name_extension("a.tar.gz"), "gz");
  EXPECT_FALSE(name_extension(".bashrc"));
  EXPECT_FALSE(name_extension("Makefile"));
  EXPECT_EQ(name_extension("x."), "");
  EXPECT_EQ(utf8_prefix("ééé", 2), "éé");
}

} // namespace
} // namespace mirevolt
