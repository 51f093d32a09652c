#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mirevolt {

// Running terminals told apart: agents (`claude`, `codex`, `gemini`) and the rest (shells and
// other commands).
struct RunningCounts {
  size_t agents = 0;
  size_t terminals = 0;
};

// A terminal's command starts an agent when its program is one of the agents.
bool is_agent_command(std::string_view command);

// "1 agent", "2 terminals", "1 agent and 2 terminals"; empty for none.
std::string running_counts_text(RunningCounts counts);

// The tray icon's tooltip: "Mirevolt -- no agents running" or "Mirevolt -- {counts} running".
std::string tray_tooltip_text(RunningCounts counts);

} // namespace mirevolt
