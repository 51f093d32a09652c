#pragma once
// The user's custom workflows: one JSON array in "mirevolt-workflows.json" (legacy
// "corvalind-workflows.json") beside the configuration file, stored as given.
#include "base/json.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace mirevolt {

std::filesystem::path workflows_path();

// The stored array; an empty one when the file is missing, unreadable or not a JSON array.
json load_custom_workflows();

// Replaces the stored array. A file that does not hold a JSON array is first kept beside as
// "<name>.bak". The error text "Failed to write workflows: {}" on failure.
Status save_custom_workflows(const json& workflows);

} // namespace mirevolt
