#pragma once
// Where the configuration file is looked for.
#include <filesystem>
#include <vector>

namespace mirevolt {

// The search start (the executable's directory unless a test moved it) and its five nearest
// ancestors, nearest first.
std::vector<std::filesystem::path> config_search_dirs();

} // namespace mirevolt
