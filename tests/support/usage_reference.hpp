/*
 * Recomputes token-usage statistics the direct way, so the streaming scanner can be compared
 * against it. Each .jsonl log in a project directory under home/.claude/projects is read whole and
 * split into lines. Every valid UTF-8 line that mentions usage or tokens adds the first number
 * that follows an input key and an output key. usage_stats sums those per file into totals, per
 * project, and per local calendar day inside kUsageDayWindow, and every addition saturates at the
 * uint64_t maximum.
 */
#pragma once
// A plain statement of the usage counting rule, for comparing against the streaming scanner:
// whole files in memory, line by line, then `find`.
#include "base/paths.hpp"
#include "core/session_files.hpp"
#include "integrations/usage.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace mirevolt::reference {

// Only the first occurrence of key is examined. Spaces, tabs, CR and LF after it are skipped, then
// the run of ASCII digits is taken. For example, key "k:" in "k: 42x" gives 42. A minus sign or a
// missing digit gives nullopt, and a later occurrence of the key is never tried.
inline std::optional<uint64_t> key_count(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + key.size();
  while (i < line.size() && std::string_view(" \t\r\n").find(line[i]) != std::string_view::npos)
    ++i;
  size_t end = i;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9')
    ++end;
  if (end == i) return std::nullopt;
  uint64_t v = 0;
  // from_chars can fail here only on a digit run too large for uint64_t, such as 21 digits. That
  // gives nullopt, not a clamped value.
  auto r = std::from_chars(line.data() + i, line.data() + end, v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// The first key wins. The second is tried only when the first is absent or has no usable number,
// so one line never adds both.
inline std::optional<uint64_t> line_count(std::string_view line, const TokenKeys& keys) {
  if (auto v = key_count(line, keys.first)) return v;
  return key_count(line, keys.second);
}

// Saturating add. Unsigned wrap makes s smaller than a (for example, max + 1 wraps to 0), so the
// result is pinned at max.
inline uint64_t add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// counted is set once any line yields a number, even zero. Only counted files become sessions.
struct FileSums {
  uint64_t input = 0, output = 0;
  bool counted = false;
};

inline FileSums count_text(const std::string& text) {
  FileSums sums;
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Splitting on LF: a trailing newline adds no empty last line, and empty text gives no lines at
  // all.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
  }
  for (auto line : lines) {
    // Only one trailing CR is trimmed. A line that is not valid UTF-8 is dropped whole, even if it
    // holds a number.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) continue;
    // A line naming neither usage nor tokens is skipped before any key is searched, even if it
    // contains a key.
    if (line.find("usage") == std::string_view::npos &&
        line.find("tokens") == std::string_view::npos)
      continue;
    auto in = line_count(line, kInputTokenKeys);
    auto out = line_count(line, kOutputTokenKeys);
    if (in) sums.input = add(sums.input, *in);
    if (out) sums.output = add(sums.output, *out);
    if (in || out) sums.counted = true;
  }
  return sums;
}

// A missing projects directory gives empty stats. Only subdirectories count as projects, and only
// non-directory .jsonl files that log_file_facts accepts are read.
inline UsageStats usage_stats(const std::filesystem::path& home,
                              std::chrono::system_clock::time_point now) {
  UsageStats stats;
  auto base = home / ".claude" / "projects";
  auto projects = list_dir(base);
  if (!projects) return stats;
  std::map<std::string, ProjectStat> per_project;
  std::map<std::string, DayStat> per_day;
  for (const auto& p : *projects) {
    if (!p.is_dir) continue;
    auto files = list_dir(base / p.name);
    if (!files) continue;
    for (const auto& f : *files) {
      if (f.is_dir || !has_jsonl_extension(f.name)) continue;
      auto facts = log_file_facts((base / p.name / f.name).string());
      if (!facts) continue;
      std::ifstream in(facts->path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      FileSums sums = count_text(ss.str());
      if (!sums.counted) continue;
      auto bump = [&](UsageSums& s) {
        s.inputTokens = add(s.inputTokens, sums.input);
        s.outputTokens = add(s.outputTokens, sums.output);
        ++s.sessionsCount;
      };
      stats.totalInputTokens = add(stats.totalInputTokens, sums.input);
      stats.totalOutputTokens = add(stats.totalOutputTokens, sums.output);
      ++stats.sessionsCount;
      // Projects are keyed by the lossily decoded directory name, so two names that decode alike
      // share one entry.
      std::string name = utf8_lossy(p.name);
      per_project[name].project = name;
      bump(per_project[name].sums);
      // Totals and projects include every counted file. Only files modified within kUsageDayWindow
      // before now also get a day bucket, dated by the local time of modification.
      if (facts->modified >= now - kUsageDayWindow) {
        std::time_t t = std::chrono::system_clock::to_time_t(facts->modified);
        std::tm tm{};
        localtime_r(&t, &tm);
        char date[16];
        std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
        per_day[date].date = date;
        bump(per_day[date].sums);
      }
    }
  }
  stats.estimatedCostUsd = estimate_cost_usd(stats.totalInputTokens, stats.totalOutputTokens);
  // The maps are keyed by YYYY-MM-DD and project name, so perDay comes out in ascending date
  // order. stable_sort then puts the costliest project first and keeps name order among equal
  // costs.
  for (auto& [_, d] : per_day) {
    d.sums.estimatedCostUsd = estimate_cost_usd(d.sums.inputTokens, d.sums.outputTokens);
    stats.perDay.push_back(d);
  }
  for (auto& [_, p] : per_project) {
    p.sums.estimatedCostUsd = estimate_cost_usd(p.sums.inputTokens, p.sums.outputTokens);
    stats.perProject.push_back(p);
  }
  std::stable_sort(stats.perProject.begin(), stats.perProject.end(),
                   [](const ProjectStat& a, const ProjectStat& b) {
                     return a.sums.estimatedCostUsd > b.sums.estimatedCostUsd;
                   });
  return stats;
}

} // namespace mirevolt::reference
