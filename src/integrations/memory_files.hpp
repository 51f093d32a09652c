/*
 * Declares the record of one memory file, its JSON form and the listing that fills it, with the
 * size counted in whole KiB.
 */
#pragma once
// The agent's memory files: home/".claude"/"projects"/<project>/"memory"/<file>.
#include "base/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace mirevolt {

struct MemoryFileInfo {
  std::string name;
  std::string path;
  uint64_t sizeKb = 0;
  std::string project;
};
ordered_json to_json(const MemoryFileInfo& file);

std::vector<MemoryFileInfo> get_memory_files();

} // namespace mirevolt
