#pragma once
// Reading and writing a text file by path, inside the roots the path guard admits.
#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace mirevolt::guarded {

// Largest file read.
constexpr size_t kMaxReadBytes = 32u << 20;

// The whole file as UTF-8 text (regular files only).
Result<std::string> read_file(std::string_view path);

// Creates missing parent directories and replaces the file's content atomically.
Status save_file(std::string_view path, std::string_view content);

} // namespace mirevolt::guarded
