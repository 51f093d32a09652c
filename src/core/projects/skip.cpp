/*
 * Checks a directory name against a fixed list of eleven names by exact, case-sensitive
 * comparison, so "Build" is not skipped.
 */
#include "core/projects/skip.hpp"

#include <array>

namespace mirevolt {

bool is_skipped_dir(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kSkipped = {
      "node_modules", ".git",  "target", "dist",  "build", "__pycache__",
      ".next",        ".nuxt", "vendor", ".venv", "venv"};
  for (auto s : kSkipped)
    if (s == name) return true;
  return false;
}

} // namespace mirevolt
