#pragma once
// Dependency manifests of a project and the number of dependencies each declares.
#include "base/json.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

// Where projects built on a webview desktop shell keep their native side.
inline constexpr std::string_view kDesktopShellDir = "src-tauri";

struct DependencyFile {
  std::string filename;
  uint32_t depCount = 0;
};

ordered_json to_json(const DependencyFile& d);

// Members of "dependencies" and "devDependencies" when they are objects; 0 for invalid JSON.
uint32_t count_package_json_text(std::string_view text);
// Entry lines of every [dependencies]/[dev-dependencies] section, dotted forms included.
uint32_t count_cargo_text(std::string_view text);
uint32_t count_cargo_dependencies(const std::filesystem::path& manifest);
// Lines that are neither empty, comments nor options.
uint32_t count_requirements_text(std::string_view text);
// Module lines inside require blocks plus single-line requires.
uint32_t count_go_mod_text(std::string_view text);

// The manifests found in `dir`, in a fixed order.
std::vector<DependencyFile> dependency_files(const std::filesystem::path& dir);

} // namespace mirevolt
