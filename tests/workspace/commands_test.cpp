/*
 * Drives the workspace commands through TestApp, with the configuration read from a file under a
 * temporary directory. SetUp points the configuration search at t/cfg, and TearDown resets it to
 * an empty path. configure rewrites that file, and a later call in the same test sees the new
 * root, as GitBranchOfConfiguredRoot shows. GitEnv is built on t/home, where detect_workspaces
 * later finds a repository, and both workspace variables are held by ScopedEnv for each test.
 */
#include "app/config.hpp"
#include "git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace mirevolt::testing;

namespace mirevolt {
namespace {

// A test application whose configuration names `root` as the workspace, with HOME and the
// configuration file in a temporary directory.
class WorkspaceCommands : public ::testing::Test {
protected:
  void SetUp() override { set_config_search_start(t.path() / "cfg"); }
  void TearDown() override { set_config_search_start({}); }
  void configure(const std::string& root) {
    Config c;
    c.workspaceRoot = root;
    t.write("cfg/mirevolt.json", config_to_text(c));
  }
  TempDir t;
  GitEnv env{t / "home"};
  ScopedEnv ws{"MIREVOLT_WORKSPACE", nullptr};
  ScopedEnv legacy_ws{"CORVALIND_WORKSPACE", nullptr};
  TestApp app;
};

TEST_F(WorkspaceCommands, ProjectsFilesAndDetection) {
  // The package.json makes ws/app one node project. The .git folder under home/code makes that
  // folder the one detected workspace.
  t.write("ws/app/package.json", "{}");
  fs::create_directories(t / "home" / "code" / "r" / ".git");
  configure((t / "ws").string());

  Answer projects = app.call("get_workspace_projects_cmd");
  ASSERT_TRUE(projects.is_ok()) << projects.error;
  ASSERT_EQ(projects.value.size(), 1u);
  EXPECT_EQ(projects.value[0]["projectType"], "node");
  EXPECT_EQ(projects.value[0]["workspace"], (t / "ws").string());

  Answer files = app.call("get_workspace_files_cmd");
  ASSERT_TRUE(files.is_ok());
  ASSERT_EQ(files.value.size(), 2u);
  EXPECT_EQ(files.value[0]["name"], "app");

  Answer found = app.call("detect_workspaces");
  ASSERT_TRUE(found.is_ok());
  ASSERT_EQ(found.value.size(), 1u);
  EXPECT_EQ(found.value[0]["path"], (t / "home" / "code").string());
}

TEST_F(WorkspaceCommands, UnusableRootGivesEmptyLists) {
  configure((t / "nowhere").string());
  // A root that does not exist yields empty arrays and an empty branch name as values.
  EXPECT_EQ(app.call("get_workspace_projects_cmd").value, ordered_json::array());
  EXPECT_EQ(app.call("get_workspace_files_cmd").value, ordered_json::array());
  EXPECT_EQ(app.call("get_git_branch").value, "");
}

TEST_F(WorkspaceCommands, GitBranchOfConfiguredRoot) {
  fs::path repo = t / "repo";
  init_repo(repo);
  commit_as(repo, "one", "Ada");
  configure(repo.string());
  // The repository's branch reads main. An empty root then gives an empty string from the same
  // app, so each call reads the current configuration.
  EXPECT_EQ(app.call("get_git_branch").value, "main");
  configure("");
  EXPECT_EQ(app.call("get_git_branch").value, "");
}

TEST_F(WorkspaceCommands, ProjectInfoAndGitHubArguments) {
  Answer missing = app.call("get_project_info_cmd", {{"workspace", "/no/such/dir"}});
  ASSERT_FALSE(missing.is_ok());
  EXPECT_EQ(missing.error, "Workspace not found: /no/such/dir");
  // The command fails both without a workspace argument and with a number in place of a path.
  EXPECT_FALSE(app.call("get_project_info_cmd").is_ok());
  EXPECT_FALSE(app.call("get_github_info_cmd", {{"workspace", 3}}).is_ok());

  t.write("p/a.ts", "");
  Answer info = app.call("get_project_info_cmd", {{"workspace", (t / "p").string()}});
  ASSERT_TRUE(info.is_ok()) << info.error;
  EXPECT_EQ(info.value["totalFiles"], 1);
  EXPECT_EQ(dump_json(info.value["languages"]), R"([{"name":"TypeScript","fileCount":1}])");

  // PATH names a folder that does not yet exist, so gh is not found. Once a gh that only exits 1
  // is put there, the command succeeds with empty lists, so a failing gh is not an error.
  ScopedEnv path("PATH", (t.path() / "emptybin").c_str());
  Answer gh = app.call("get_github_info_cmd", {{"workspace", (t / "p").string()}});
  EXPECT_EQ(gh.error, "gh not found");
  t.write("emptybin/gh", "#!/bin/sh\nexit 1\n");
  // The script needs execute permission to be run from PATH.
  std::filesystem::permissions(t / "emptybin/gh", std::filesystem::perms::owner_all);
  gh = app.call("get_github_info_cmd", {{"workspace", (t / "p").string()}});
  ASSERT_TRUE(gh.is_ok()) << gh.error;
  EXPECT_EQ(dump_json(gh.value), R"({"prs":[],"issues":[],"ciRuns":[]})");
}

} // namespace
} // namespace mirevolt
