#pragma once
// Semantic versions and their precedence: a pre-release ranks below its release, build
// metadata does not count.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt::shell {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre; // dot-separated identifiers after "-"
};

// "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros; none for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` ranks below, equal to or above `b`.
int compare_semver(const SemVer& a, const SemVer& b);

} // namespace mirevolt::shell
