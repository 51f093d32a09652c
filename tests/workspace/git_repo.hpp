/*
 * Helpers for tests that need real repositories. GitEnv is created before any git call so that
 * HOME points into the test directory, system configuration is turned off, and author and
 * committer are fixed. git runs one command against a repository. commit_as adds empty commits
 * under a chosen author name, and init_repo creates a repository whose first branch is main.
 */
#pragma once
// A real git repository in a temporary directory, with a fixed identity and HOME.
#include "base/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

namespace mirevolt::testing {

class GitEnv {
public:
  // Identity comes from git's environment variables, so commits work without any configuration
  // file under the redirected HOME.
  explicit GitEnv(const std::filesystem::path& home)
      : home_("HOME", home.c_str()), xdg_("XDG_CONFIG_HOME", nullptr),
        system_("GIT_CONFIG_NOSYSTEM", "1"), an_("GIT_AUTHOR_NAME", "Ada"),
        ae_("GIT_AUTHOR_EMAIL", "ada@example.com"), cn_("GIT_COMMITTER_NAME", "Ada"),
        ce_("GIT_COMMITTER_EMAIL", "ada@example.com") {}

private:
  ScopedEnv home_, xdg_, system_, an_, ae_, cn_, ce_;
};

// ASSERT_TRUE in a void helper returns only from the helper and records the failure. The message
// names the subcommand and includes its error output.
inline void git(const std::filesystem::path& repo, std::vector<std::string> args,
                std::vector<EnvChange> env = {}) {
  ProcessOptions po;
  po.argv = {"git", "-C", repo.string()};
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.env = std::move(env);
  auto r = run_process(po);
  ASSERT_TRUE(r.success()) << args.front() << ": " << r.err;
}

inline void commit_as(const std::filesystem::path& repo, const std::string& message,
                      const std::string& author) {
  // --allow-empty makes commits without touching files. The author's email is built from the given
  // name, and the committer stays the one GitEnv sets.
  git(repo, {"commit", "-q", "--allow-empty", "-m", message},
      {{"GIT_AUTHOR_NAME", author}, {"GIT_AUTHOR_EMAIL", author + "@example.com"}});
}

inline void init_repo(const std::filesystem::path& repo) {
  std::filesystem::create_directories(repo);
  // -b main fixes the first branch name whatever git's default is.
  git(repo, {"init", "-q", "-b", "main"});
}

} // namespace mirevolt::testing
