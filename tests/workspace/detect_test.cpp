/*
 * Checks workspace detection under a home directory. Each candidate folder holding repositories
 * directly below it becomes a result with its repository count. Results rank by that count and
 * then by candidate order. An empty home path yields nothing.
 */
#include "core/projects/detect.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using mirevolt::testing::TempDir;

namespace mirevolt {
namespace {

TEST(DetectWorkspaces, RankedByRepositoryCountThenCandidateOrder) {
  TempDir t;
  fs::path home = t / "home";
  for (auto r : {"a", "b", "c"})
    fs::create_directories(home / "code" / r / ".git");
  fs::create_directories(home / "solo" / ".git");
  fs::create_directories(home / "projects" / "x" / ".git");
  fs::create_directories(home / "projects" / "notrepo");
  fs::create_directories(home / "repos" / "empty");
  fs::create_directories(home / "elsewhere" / "deep" / ".git");
  t.write("home/Documents", "a file, not a directory");
  // A link to a repository counts; a file ".git" (a worktree) counts too.
  fs::create_directories(home / "work");
  fs::create_directory_symlink(home / "code" / "a", home / "work" / "linked");
  t.write("home/work/wt/.git", "gitdir: /x");

  // code holds three repositories. work holds two: a link to one repository and a folder with a
  // `.git` file. home itself holds solo, and projects holds x. notrepo, the empty repos folder,
  // the deeper elsewhere repository and the Documents file add nothing. That leaves four results,
  // with home ranked before projects.
  auto found = detect_workspaces_in(home);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].path, (home / "code").string());
  EXPECT_EQ(found[0].repoCount, 3u);
  EXPECT_EQ(found[1].path, (home / "work").string());
  EXPECT_EQ(found[1].repoCount, 2u);
  EXPECT_EQ(found[2].path, home.string());
  EXPECT_EQ(found[2].repoCount, 1u);
  EXPECT_EQ(found[3].path, (home / "projects").string());

  auto j = to_json(found[0]);
  // The serialised entry has path first and repoCount second.
  EXPECT_EQ(dump_json(j), R"({"path":")" + (home / "code").string() + R"(","repoCount":3})");
}

TEST(DetectWorkspaces, NoHomeGivesNothing) {
  EXPECT_TRUE(detect_workspaces_in({}).empty());
}

} // namespace
} // namespace mirevolt
