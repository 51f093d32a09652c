#include "integrations/usage.hpp"

#include "base/paths.hpp"
#include "base/record_json.hpp"
#include "core/session_files.hpp"
#include "integrations/usage_lines.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <map>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace mirevolt {

using namespace usage_detail;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

struct LogJob {
  int dir_fd = AT_FDCWD; // the project directory, kept open; or the working directory
  std::string path;      // inside dir_fd
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  size_t project = 0;
  FileCount count;
};

// At most this many project directories stay open while their logs are read, so a scan of
// many projects takes few descriptors; logs of the others are opened by their whole path.
constexpr unsigned kKeptDirs = 128;

// Directory descriptors kept for opening logs by name; closed with the scan.
class KeptDirs {
public:
  explicit KeptDirs(size_t projects) : fds_(projects, -1) {}
  ~KeptDirs() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  KeptDirs(const KeptDirs&) = delete;
  KeptDirs& operator=(const KeptDirs&) = delete;

  // A copy of the listed directory's descriptor for project i, while the cap allows; -1 when not.
  int keep(size_t i, int listed_fd) {
    if (kept_.fetch_add(1) >= kKeptDirs) return -1;
    fds_[i] = ::fcntl(listed_fd, F_DUPFD_CLOEXEC, 0);
    return fds_[i];
  }

private:
  std::vector<int> fds_;
  std::atomic<unsigned> kept_{0};
};

// The logs of one project directory: entries named "*.jsonl" that are regular files, links to
// one included.
std::vector<LogJob> project_logs(const std::string& dir, size_t project, KeptDirs& kept) {
  std::vector<LogJob> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  int dir_fd = kept.keep(project, dirfd(d));
  while (dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR || !has_jsonl_extension(e->d_name)) continue;
    auto facts = log_file_facts_at(dirfd(d), e->d_name,
                                   dir_fd >= 0 ? std::string(e->d_name) : dir + "/" + e->d_name);
    if (facts)
      out.push_back({dir_fd >= 0 ? dir_fd : AT_FDCWD,
                     std::move(facts->path),
                     facts->size,
                     facts->modified,
                     project,
                     {}});
  }
  ::closedir(d);
  return out;
}

std::string local_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return "";
  char out[32];
  size_t n = std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return std::string(out, n);
}

void add_to(UsageSums& s, const FileCount& c) {
  s.inputTokens = saturating_add(s.inputTokens, c.input);
  s.outputTokens = saturating_add(s.outputTokens, c.output);
  if (s.sessionsCount < kU32Max) ++s.sessionsCount;
}

} // namespace

double estimate_cost_usd(uint64_t input_tokens, uint64_t output_tokens) {
  double cost = static_cast<double>(input_tokens) / 1'000'000.0 * 3.0 +
                static_cast<double>(output_tokens) / 1'000'000.0 * 15.0;
  return std::round(cost * 10'000.0) / 10'000.0;
}

std::string format_cost_usd(double cost) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, cost, std::chars_format::fixed, 4);
  if (r.ec != std::errc()) return "$0.0000";
  return "$" + std::string(buf, r.ptr);
}


UsageStats get_usage_stats(const UsageScanOptions& options) {
  UsageStats stats;
  std::filesystem::path base = options.home / ".claude" / "projects";
  auto projects = list_dir(base);
  if (!projects) return stats;

  std::vector<std::string> project_names;
  std::vector<std::string> project_dirs;
  for (const auto& p : *projects) {
    if (!p.is_dir) continue;
    project_names.push_back(utf8_lossy(p.name));
    project_dirs.push_back(base.native() + "/" + p.name);
  }
  // Projects are listed side by side; a project that cannot be listed has no logs.
  std::vector<std::vector<LogJob>> listed(project_dirs.size());
  KeptDirs kept(project_dirs.size());
  parallel_for(
      project_dirs.size(), [&](size_t i) { listed[i] = project_logs(project_dirs[i], i, kept); },
      options.threads ? options.threads : std::thread::hardware_concurrency());
  std::vector<LogJob> jobs;
  for (auto& list : listed)
    std::move(list.begin(), list.end(), std::back_inserter(jobs));

  // A large log is cut into ranges that workers take up side by side; then the work goes
  // largest first, so one big piece does not start last and keep the others waiting.
  struct Piece {
    size_t job;
    uint64_t begin, end;
    FileCount count;
  };
  const uint64_t range = std::max<uint64_t>(options.range_bytes, 1);
  std::vector<Piece> pieces;
  for (size_t j = 0; j < jobs.size(); ++j) {
    uint64_t size = jobs[j].size;
    if (size <= 2 * range) {
      pieces.push_back({j, 0, kU64Max, {}});
      continue;
    }
    for (uint64_t at = 0; at < size; at += range)
      // The last range reads on to the end, however far the log has grown since.
      pieces.push_back({j, at, size - at <= range ? kU64Max : at + range, {}});
  }
  auto piece_bytes = [&](const Piece& p) { return std::min(p.end, jobs[p.job].size) - p.begin; };
  std::stable_sort(pieces.begin(), pieces.end(),
                   [&](const Piece& a, const Piece& b) { return piece_bytes(a) > piece_bytes(b); });
  size_t threads =
      options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, pieces.size());
  std::atomic<size_t> next{0};
  run_workers(threads, [&] {
    ScanBuffers buffers = make_scan_buffers(options.buffer_bytes);
    for (size_t i = next++; i < pieces.size(); i = next++) {
      auto& p = pieces[i];
      p.count = count_range(jobs[p.job].dir_fd, jobs[p.job].path, p.begin, p.end, buffers);
    }
  });
  for (const auto& p : pieces)
    add_count(jobs[p.job].count, p.count);

  auto cutoff = options.now - kUsageDayWindow;
  std::map<std::string, ProjectStat> per_project; // names with bad bytes replaced may meet
  std::map<std::string, DayStat> per_day;
  for (const auto& job : jobs) {
    if (!job.count.counted) continue;
    stats.totalInputTokens = saturating_add(stats.totalInputTokens, job.count.input);
    stats.totalOutputTokens = saturating_add(stats.totalOutputTokens, job.count.output);
    if (stats.sessionsCount < kU32Max) ++stats.sessionsCount;
    auto& project = per_project[project_names[job.project]];
    project.project = project_names[job.project];
    add_to(project.sums, job.count);
    if (job.modified >= cutoff) {
      std::string date = local_date(job.modified);
      auto& day = per_day[date];
      day.date = date;
      add_to(day.sums, job.count);
    }
  }
  stats.estimatedCostUsd = estimate_cost_usd(stats.totalInputTokens, stats.totalOutputTokens);
  for (auto& [date, day] : per_day) {
    day.sums.estimatedCostUsd = estimate_cost_usd(day.sums.inputTokens, day.sums.outputTokens);
    stats.perDay.push_back(std::move(day));
  }
  for (auto& [name, project] : per_project) {
    project.sums.estimatedCostUsd =
        estimate_cost_usd(project.sums.inputTokens, project.sums.outputTokens);
    stats.perProject.push_back(std::move(project));
  }
  std::sort(stats.perProject.begin(), stats.perProject.end(),
            [](const ProjectStat& a, const ProjectStat& b) {
              if (a.sums.estimatedCostUsd != b.sums.estimatedCostUsd)
                return a.sums.estimatedCostUsd > b.sums.estimatedCostUsd;
              return a.project < b.project;
            });
  return stats;
}

UsageStats get_usage_stats() {
  return get_usage_stats({.home = home_dir(), .now = std::chrono::system_clock::now()});
}

namespace {
constexpr auto kSumsFields = std::tuple{field("inputTokens", &UsageSums::inputTokens),
                                        field("outputTokens", &UsageSums::outputTokens),
                                        field("estimatedCostUsd", &UsageSums::estimatedCostUsd),
                                        field("sessionsCount", &UsageSums::sessionsCount)};

constexpr auto kStatsFields = std::tuple{field("totalInputTokens", &UsageStats::totalInputTokens),
                                         field("totalOutputTokens", &UsageStats::totalOutputTokens),
                                         field("estimatedCostUsd", &UsageStats::estimatedCostUsd),
                                         field("sessionsCount", &UsageStats::sessionsCount),
                                         field("perDay", &UsageStats::perDay),
                                         field("perProject", &UsageStats::perProject)};

// A group's label first, then its sums.
ordered_json labelled_sums(const char* key, const std::string& label, const UsageSums& s) {
  ordered_json out{{key, label}};
  out.update(fields_to_json(s, kSumsFields));
  return out;
}
} // namespace

ordered_json to_json(const DayStat& d) {
  return labelled_sums("date", d.date, d.sums);
}

ordered_json to_json(const ProjectStat& p) {
  return labelled_sums("project", p.project, p.sums);
}

ordered_json to_json(const UsageStats& s) {
  return fields_to_json(s, kStatsFields);
}

ordered_json usage_summary_rows(const UsageStats& stats) {
  auto row = [](std::string_view label, std::string value) {
    return ordered_json{{"label", label}, {"value", std::move(value)}};
  };
  return ordered_json::array({row("Total Sessions", std::to_string(stats.sessionsCount)),
                              row("Input Tokens", std::to_string(stats.totalInputTokens)),
                              row("Output Tokens", std::to_string(stats.totalOutputTokens)),
                              row("Estimated Cost", format_cost_usd(stats.estimatedCostUsd))});
}

} // namespace mirevolt