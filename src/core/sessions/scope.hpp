#pragma once
// Which recorded working directories lie inside a folder, and their project text.
// Paths are compared with backslashes as "/", lower-cased, whole component by component, so
// /home/u/ws2 is not inside /home/u/ws.
#include <string>
#include <string_view>

#include "base/unicode.hpp"

namespace mirevolt {

// Backslashes to "/", trailing "/" stripped.
std::string slash_path(std::string_view path);

// Each doubled backslash of a path as written in JSON text reduced to one.
std::string reduce_backslash_pairs(std::string_view text);

// The first `count` characters of UTF-8 text.
std::string first_chars(std::string_view text, size_t count);

struct FolderScope {
  std::string key;  // slash_path, lower-cased
  size_t depth = 0; // number of path components
};

FolderScope folder_scope(std::string_view folder);

// A non-empty working directory at the folder or below it. An empty folder holds everything.
bool cwd_in_scope(std::string_view cwd, const FolderScope& scope);

// The working directory below the folder, without leading "/"; "(root)" for the folder itself.
std::string project_in_scope(std::string_view cwd, const FolderScope& scope);

} // namespace mirevolt
