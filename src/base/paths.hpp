#pragma once
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// HOME when set and not empty, else the password database, else the empty path.
std::filesystem::path home_dir();

// The running executable's path.
Result<std::filesystem::path> executable_path();

// Text with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Value of an environment variable that is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// `child` is `root` or lies below it, compared component by component.
bool path_is_within(const std::filesystem::path& child, const std::filesystem::path& root);

} // namespace mirevolt
