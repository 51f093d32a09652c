#pragma once
// An agent's own configuration folder, opened in the user's file manager.
#include "base/result.hpp"

#include <filesystem>
#include <string_view>

namespace mirevolt {

// home/".claude", home/".codex" or home/".gemini" by the agent's name.
Result<std::filesystem::path> agent_config_folder(std::string_view agent);

// Opens the agent's configuration folder with the user's default handler for folders.
Status open_agent_config_folder(std::string_view agent);

} // namespace mirevolt
