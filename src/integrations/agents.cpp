/*
 * Detects coding agents by running `which` with the terminal's PATH. It builds the `claude`
 * account record from `claude --version` and the subscription type in the credentials file. The
 * overloads without a search path use the login shell's PATH from shell_path_learner. Child
 * processes are bounded by timeouts and output limits, and failures give false or an empty string
 * rather than an error.
 */
#include "integrations/agents.hpp"

#include "base/atomic_file.hpp"
#include "base/login_shell.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/record_json.hpp"
#include "base/unicode.hpp"

#include <chrono>

namespace mirevolt {

namespace {
constexpr std::chrono::seconds kWhichTimeout{5};
constexpr std::chrono::seconds kVersionTimeout{15};
constexpr size_t kMaxCredentialsBytes = 1u << 20;

// Scripts such as "#!/usr/bin/env node" look up their interpreter on the same path.
std::vector<EnvChange> path_env(const SearchPath& search_path) {
  // An empty SearchPath adds no variable, so the child inherits this process's PATH.
  if (!search_path) return {};
  return {{"PATH", *search_path}};
}

} // namespace

ordered_json to_json(const AgentAccountInfo& info) {
  static constexpr auto kFields = std::tuple{
      field("hasAgent", &AgentAccountInfo::hasAgent), field("version", &AgentAccountInfo::version),
      field("plan", &AgentAccountInfo::plan), field("email", &AgentAccountInfo::email)};
  return fields_to_json(info, kFields);
}

bool is_agent_installed(std::string_view name, const SearchPath& search_path) {
  ProcessOptions opts;
  opts.argv = {"which", std::string(name)};
  opts.env = path_env(search_path);
  opts.timeout = kWhichTimeout;
  opts.max_output = 4096;
  // A failure to start, a timeout and a non-zero exit all read as not installed.
  return run_process(opts).success();
}

bool is_agent_installed(std::string_view name) {
  return is_agent_installed(name, shell_path_learner().path());
}

ordered_json detect_installed_agents(const SearchPath& search_path) {
  ordered_json j = ordered_json::object();
  for (const char* agent : {"claude", "codex", "gemini"})
    j[agent] = is_agent_installed(agent, search_path);
  return j;
}

ordered_json detect_installed_agents() {
  return detect_installed_agents(shell_path_learner().path());
}

std::string read_subscription_type(const std::filesystem::path& home) {
  auto read = read_file(home / ".claude" / ".credentials.json", kMaxCredentialsBytes);
  // A read, encoding, parse or shape failure all give the same empty string.
  if (!read || !is_valid_utf8(*read)) return {};
  auto parsed = parse_json(*read);
  if (!parsed) return {};
  const json& doc = *parsed;
  if (!doc.is_object()) return {};
  auto oauth = doc.find("claudeAiOauth");
  if (oauth == doc.end() || !oauth->is_object()) return {};
  auto plan = oauth->find("subscriptionType");
  if (plan == oauth->end() || !plan->is_string()) return {};
  return plan->get<std::string>();
}

AgentAccountInfo get_agent_account(const SearchPath& search_path) {
  AgentAccountInfo info;
  // Found on the search path given, not on this process's own.
  std::optional<std::string> program = "claude";
  // When find_on_path finds nothing, program is empty and no process runs. Without a search path,
  // the bare name is passed to run_process.
  if (search_path) program = find_on_path("claude", *search_path);
  if (program) {
    ProcessOptions opts;
    opts.argv = {*program, "--version"};
    opts.env = path_env(search_path);
    opts.timeout = kVersionTimeout;
    opts.max_output = 1u << 20;
    auto result = run_process(opts);
    // Output is decoded lossily and trimmed; a failed run leaves version empty.
    if (result.success()) info.version = std::string(trim_ascii(utf8_lossy(result.out)));
  }
  info.plan = read_subscription_type(home_dir());
  // hasAgent means only that a version came back; the plan is read in either case.
  info.hasAgent = !info.version.empty();
  return info;
}

AgentAccountInfo get_agent_account() {
  return get_agent_account(shell_path_learner().path());
}

} // namespace mirevolt
