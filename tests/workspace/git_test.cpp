/*
 * Checks git_branch_of. It should return the current branch name, HEAD when detached, and an empty
 * string for non-repositories and missing paths. An empty string is also expected when the git
 * program is missing or hangs past its timeout, or when the root is empty.
 */
#include "core/projects/git.hpp"
#include "git_repo.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace mirevolt::testing;

namespace mirevolt {
namespace {

TEST(GitBranch, BranchOfRepositoryDetachedAndFailures) {
  TempDir t;
  GitEnv env(t / "home");
  fs::path repo = t / "repo";
  init_repo(repo);
  commit_as(repo, "first", "Ada");
  git(repo, {"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(git_branch_of(repo.string()), "feature/x");

  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(git_branch_of(repo.string()), "HEAD");

  fs::create_directories(t / "plain");
  EXPECT_EQ(git_branch_of((t / "plain").string()), "");
  EXPECT_EQ(git_branch_of((t / "missing").string()), "");
  // A git program that cannot be started gives an empty result, not an error.
  EXPECT_EQ(git_branch_of(repo.string(), {"no-such-git-program", kGitTimeout}), "");
}

TEST(GitBranch, EmptyRootRunsNoGit) {
  // A program that would answer a branch if it were run at all.
  TempDir t;
  t.write("fakegit", "#!/bin/sh\necho main\n");
  fs::permissions(t / "fakegit", fs::perms::owner_all);
  // The fake ignores its arguments and answers main even for a missing directory, which proves it
  // runs. The empty answer for an empty root therefore means no program was started.
  EXPECT_EQ(git_branch_of((t / "x").string(), {(t / "fakegit").string(), kGitTimeout}), "main");
  EXPECT_EQ(git_branch_of("", {(t / "fakegit").string(), kGitTimeout}), "");
}

TEST(GitBranch, HangingGitIsKilledAfterTimeout) {
  TempDir t;
  // The script prints main before sleeping. The empty result shows that output read before the
  // kill at 200 ms is discarded.
  t.write("slowgit", "#!/bin/sh\necho main\nexec sleep 60\n");
  fs::permissions(t / "slowgit", fs::perms::owner_all);
  EXPECT_EQ(
      git_branch_of((t / "x").string(), {(t / "slowgit").string(), std::chrono::milliseconds(200)}),
      "");
}

} // namespace
} // namespace mirevolt
