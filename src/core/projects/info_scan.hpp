#pragma once
// One walk over a project tree: file count, files per known extension, marked lines.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

struct TodoEntry {
  std::string file;
  uint32_t line = 0;
  std::string text;
};

inline constexpr size_t kMaxTodos = 20;
inline constexpr uintmax_t kMaxTodoScanBytes = 511'999;

// Display name of a lower-cased extension, none for an unknown one.
std::optional<std::string_view> language_for_extension(std::string_view ext);

struct ScanTally {
  std::map<std::string, uint32_t> extensions; // lower-cased known extension -> files
  std::vector<TodoEntry> todos;
  uint32_t totalFiles = 0;
  size_t visited = 0; // entries seen, for the walk's bound
};

// Bounds that keep a huge or very deep tree from exhausting memory or descriptors.
inline constexpr size_t kMaxScanDepth = 64;
inline constexpr size_t kMaxScanEntries = 1'000'000;

// Walks `dir` without following symbolic links and skipping the skipped directory names;
// marked-line paths are made relative to `root`.
void scan_project_tree(const std::filesystem::path& dir, ScanTally& tally,
                       const std::filesystem::path& root, size_t depth = 0);

} // namespace mirevolt
