#pragma once
// Token usage of the claude agent, counted from its session logs, with a cost estimate.
#include "base/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

// The token sums of a group of counted session files, and the cost of those sums.
struct UsageSums {
  uint64_t inputTokens = 0;
  uint64_t outputTokens = 0;
  double estimatedCostUsd = 0;
  uint32_t sessionsCount = 0;

  bool operator==(const UsageSums&) const = default;
};

struct DayStat {
  std::string date; // local date, "%Y-%m-%d"
  UsageSums sums;

  bool operator==(const DayStat&) const = default;
};

struct ProjectStat {
  std::string project; // the project's directory name under ~/.claude/projects
  UsageSums sums;

  bool operator==(const ProjectStat&) const = default;
};

struct UsageStats {
  uint64_t totalInputTokens = 0;
  uint64_t totalOutputTokens = 0;
  double estimatedCostUsd = 0;
  uint32_t sessionsCount = 0;
  std::vector<DayStat> perDay;         // ascending by date
  std::vector<ProjectStat> perProject; // descending by cost, then by name

  bool operator==(const UsageStats&) const = default;
};

ordered_json to_json(const DayStat& d);
ordered_json to_json(const ProjectStat& p);
ordered_json to_json(const UsageStats& s);

// The two key texts of one kind of count, tried in this order.
struct TokenKeys {
  std::string_view first;
  std::string_view second;
};
inline constexpr TokenKeys kInputTokenKeys{"\"input_tokens\":", "\"inputTokens\":"};
inline constexpr TokenKeys kOutputTokenKeys{"\"output_tokens\":", "\"outputTokens\":"};

// Days counted per day: files modified at or after now minus this.
inline constexpr std::chrono::seconds kUsageDayWindow{604'800};

// Cost in US dollars at 3 per million input and 15 per million output tokens, rounded
// half away from zero to four places.
double estimate_cost_usd(uint64_t input_tokens, uint64_t output_tokens);

// "$" and the cost with exactly four decimals, whatever the C library's locale says.
std::string format_cost_usd(double cost);

// The count after the first occurrence of a key: only JSON whitespace may stand between the
// key and its digits, and the digits must fit in 64 bits; otherwise the second key is tried.
std::optional<uint64_t> parse_token_count(std::string_view line, const TokenKeys& keys);

struct UsageScanOptions {
  std::filesystem::path home;
  std::chrono::system_clock::time_point now;
  // Bytes each worker reads at a time; lines longer than this are followed across reads.
  size_t buffer_bytes = 256u << 10;
  // Logs larger than twice this are cut into ranges of this size, scanned side by side.
  uint64_t range_bytes = 8u << 20;
  unsigned threads = 0; // 0: one per processor
};

// Rereads every session log below home/.claude/projects; never fails.
UsageStats get_usage_stats(const UsageScanOptions& options);
// The same for the user's home and the current time.
UsageStats get_usage_stats();

// The four {label, value} rows of the provider dashboard.
ordered_json usage_summary_rows(const UsageStats& stats);

} // namespace mirevolt
