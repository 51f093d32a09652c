/*
 * Runs the git program as a child process and returns its standard output only when it succeeds.
 * run_git builds the argument vector from GitOptions. git_branch_of uses run_git with `-C` to ask
 * for the abbreviated HEAD name of a workspace, and git_current_branch supplies the configured
 * root.
 */
#include "core/projects/git.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "core/projects/text.hpp"

namespace mirevolt {

std::optional<std::string> run_git(const std::vector<std::string>& args,
                                   std::optional<std::string> cwd, const GitOptions& options) {
  ProcessOptions po;
  po.argv.push_back(options.program);
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.cwd = std::move(cwd);
  po.timeout = options.timeout;
  // Output is capped at 16 MiB (16 << 20 bytes).
  po.max_output = 16u << 20;
  ProcessResult r = run_process(po);
  if (!r.success()) return std::nullopt;
  return std::move(r.out);
}

std::string git_branch_of(std::string_view workspace_root, const GitOptions& options) {
  // `git -C ""` would answer the branch of this process's own directory.
  if (workspace_root.empty()) return {};
  auto out = run_git({"-C", std::string(workspace_root), "rev-parse", "--abbrev-ref", "HEAD"},
                     std::nullopt, options);
  if (!out) return {};
  // rev-parse prints the name followed by a newline, and trimming removes it.
  return std::string(trim_unicode(utf8_lossy(*out)));
}

std::string git_current_branch() {
  return git_branch_of(load_config().workspaceRoot);
}

} // namespace mirevolt
