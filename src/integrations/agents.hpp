#pragma once
// Which coding agents can be started here, and what the `claude` agent reports about itself.
#include "base/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

struct AgentAccountInfo {
  bool hasAgent = false;
  std::string version;
  std::string plan;
  std::string email; // never filled
};

ordered_json to_json(const AgentAccountInfo& info);

// Agents are looked up on `search_path`, the PATH the user's terminals get, so that
// "installed" means "starts in a terminal here"; none means this process's own PATH.
// The overloads without it take the login shell's PATH learned at start.
using SearchPath = std::optional<std::string>;

// `which <name>` exits with status 0.
bool is_agent_installed(std::string_view name, const SearchPath& search_path);
bool is_agent_installed(std::string_view name);

// {"claude", "codex", "gemini"} in this order, each a boolean.
ordered_json detect_installed_agents(const SearchPath& search_path);
ordered_json detect_installed_agents();

// `claude --version` and the subscription type of the agent's stored sign-in.
AgentAccountInfo get_agent_account(const SearchPath& search_path);
AgentAccountInfo get_agent_account();

// Only "/claudeAiOauth/subscriptionType" of the credentials file; empty when absent.
std::string read_subscription_type(const std::filesystem::path& home);

} // namespace mirevolt
