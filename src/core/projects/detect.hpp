#pragma once
// Candidate workspace directories under home, ranked by the git repositories they hold.
#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirevolt {

struct DetectedWorkspace {
  std::string path;
  uint32_t repoCount = 0;
};

ordered_json to_json(const DetectedWorkspace& w);

// Candidates under `home` holding at least one repository, most repositories first.
std::vector<DetectedWorkspace> detect_workspaces_in(const std::filesystem::path& home);

// The same under the user's home directory; empty when there is none.
std::vector<DetectedWorkspace> detect_workspaces();

} // namespace mirevolt
