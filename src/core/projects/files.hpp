#pragma once
// The file tree of the workspace root, bounded in depth and in number of entries.
#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

struct FileEntry {
  std::string name;
  std::string path;
  bool isDir = false;
  uint32_t depth = 0;
  std::string extension;
  uint64_t sizeKb = 0;
};

inline constexpr uint32_t kFileTreeMaxDepth = 4;
inline constexpr size_t kFileTreeMaxEntries = 500;

ordered_json to_json(const FileEntry& e);

// Pre-order walk: at each level the directories with their subtrees, then the other entries,
// each group sorted by ASCII-lower-cased name. Appends to `list`.
void walk_workspace_files(const std::filesystem::path& dir, uint32_t depth,
                          std::vector<FileEntry>& list);

// The tree under `workspace_root`; empty when it is not a directory.
std::vector<FileEntry> list_workspace_files(std::string_view workspace_root);

// The tree under the configured workspace root.
std::vector<FileEntry> get_workspace_files();

} // namespace mirevolt
