/*
 * Parses semantic version strings and ranks them by precedence. parse_semver removes and checks
 * the build metadata first, then the pre-release, and last requires exactly three numeric core
 * parts. compare_semver compares major, minor and patch, then the pre-release identifiers one by
 * one.
 */
#include "shell/semver.hpp"

#include <charconv>

namespace mirevolt::shell {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint64_t> numeric(std::string_view s) {
  // Leading zeros are refused: "0" parses, "007" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports result_out_of_range for values above 2^64-1, so those also give none.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    // When at is npos, at - start wraps around and substr clamps to the end. Empty fields are
    // kept, so "1..2" yields {"1", "", "2"} and the empty part later fails validation.
    out.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

} // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // '+' is searched before '-', so a dash inside the build metadata, as in "1.0.0+a-b", is not
  // taken as the start of a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      // A purely numeric identifier must not have leading zeros: "01" is rejected, while "0a" is
      // accepted as alphanumeric.
      if (!is_identifier(part) || (is_digits(part) && !numeric(part))) return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Because parse_semver refuses leading zeros, the longer digit string is the larger number.
      // At equal length, text order equals numeric order: "9" < "10" by length, "12" < "13" by
      // text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1; // numeric identifiers rank below alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.pre.size() == b.pre.size()) return 0;
  // If one list is a prefix of the other, the shorter ranks lower: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

} // namespace mirevolt::shell
