/*
 * Turns counts of running terminals into the tray tooltip, and decides from a terminal's command
 * line whether that terminal runs an agent.
 */
#include "app/tray_tooltip.hpp"

#include <array>

namespace mirevolt {

namespace {

std::string counted(size_t n, std::string_view word) {
  // Adds "s" unless n is 1, so 0 gives "0 agents" and 2 gives "2 terminals".
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

} // namespace

bool is_agent_command(std::string_view command) {
  size_t start = command.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  std::string_view word = command.substr(start);
  // Keeps the first word, up to a blank or shell separator, then drops any directory: "
  // /usr/bin/claude --resume" becomes "claude" and "codex;ls" becomes "codex".
  word = word.substr(0, word.find_first_of(" \t;&|"));
  if (size_t slash = word.rfind('/'); slash != std::string_view::npos)
    word = word.substr(slash + 1);
  constexpr std::array<std::string_view, 3> kAgents = {"claude", "codex", "gemini"};
  for (std::string_view agent : kAgents)
    if (word == agent) return true;
  return false;
}

std::string running_counts_text(RunningCounts counts) {
  if (counts.agents && counts.terminals)
    return counted(counts.agents, "agent") + " and " + counted(counts.terminals, "terminal");
  if (counts.agents) return counted(counts.agents, "agent");
  if (counts.terminals) return counted(counts.terminals, "terminal");
  return "";
}

std::string tray_tooltip_text(RunningCounts counts) {
  if (!counts.agents && !counts.terminals) return "Mirevolt -- no agents running";
  return "Mirevolt -- " + running_counts_text(counts) + " running";
}

} // namespace mirevolt
