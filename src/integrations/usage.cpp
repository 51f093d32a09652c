#include "integrations/usage.hpp"

#include "base/paths.hpp"
#include "base/record_json.hpp"
#include "core/session_files.hpp"
#include "integrations/usage_lines.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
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
  std::chrono::system_clock::time_point modified; // read when the scan opens it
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
// one included. A directory entry that says it is a regular file is taken at its word: the
// scan's open checks it again and reads its size and time, so most logs cost no stat here.
std::vector<LogJob> project_logs(const std::string& dir, size_t project, KeptDirs& kept) {
  std::vector<LogJob> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  int dir_fd = kept.keep(project, dirfd(d));
  while (dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR || !has_jsonl_extension(e->d_name)) continue;
    std::string path = dir_fd >= 0 ? std::string(e->d_name) : dir + "/" + e->d_name;
    if (e->d_type != DT_REG) {
      if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
      auto facts = log_file_facts_at(dirfd(d), e->d_name, std::move(path));
      if (!facts) continue;
      path = std::move(facts->path);
    }
    out.push_back({dir_fd >= 0 ? dir_fd : AT_FDCWD, std::move(path), {}, project, {}});
  }
  ::closedir(d);
  return out;
}

// The scan's work, handed out as the workers ask: the further ranges of large logs first (a
// log is cut when it is opened and found large, so a large log found late is still shared out),
// then the listed logs not yet opened, then the project folders not yet listed. Listing takes
// no phase of its own: the workers list while the others read.
class ScanQueue {
public:
  struct LogRef {
    size_t project, index;
  };
  struct Task {
    enum class Kind : uint8_t { List, Open, Range } kind;
    LogRef log; // only its project for List
    uint64_t begin = 0, end = 0;
  };

  ScanQueue(size_t projects, uint64_t range) : projects_(projects), range_(range) {}

  // The next task; none once every folder is listed, every log opened and every range taken.
  std::optional<Task> next() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!ranges_.empty()) {
        Task t = ranges_.back();
        ranges_.pop_back();
        return t;
      }
      if (!logs_.empty()) {
        LogRef log = logs_.back();
        logs_.pop_back();
        ++busy_;
        return Task{Task::Kind::Open, log};
      }
      if (next_project_ < projects_) {
        ++busy_;
        return Task{Task::Kind::List, {next_project_++, 0}};
      }
      // A folder being listed may still bring logs, a log being opened ranges.
      if (busy_ == 0) return std::nullopt;
      changed_.wait(lock);
    }
  }

  // A List task is done: the project's `count` logs may be opened.
  void listed(size_t project, size_t count) {
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < count; ++i)
        logs_.push_back({project, i});
      --busy_;
    }
    changed_.notify_all();
  }

  // The log of an Open task has `size` bytes (0 when it could not be opened): answers where its
  // first range ends and queues the others.
  uint64_t opened(LogRef log, uint64_t size) {
    uint64_t first_end = kU64Max;
    {
      std::lock_guard lock(mutex_);
      if (size > 2 * range_) {
        first_end = range_;
        // The last range reads on to the end, however far the log has grown since.
        for (uint64_t at = range_; at < size; at += range_)
          ranges_.push_back(
              {Task::Kind::Range, log, at, size - at <= range_ ? kU64Max : at + range_});
      }
      --busy_;
    }
    changed_.notify_all();
    return first_end;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Task> ranges_;
  std::vector<LogRef> logs_;
  const size_t projects_;
  const uint64_t range_;
  size_t next_project_ = 0;
  size_t busy_ = 0; // folders being listed and logs being opened
};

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
  // A project that cannot be listed has no logs. Each list is written once, by the worker
  // that lists it, before the queue hands out its logs.
  std::vector<std::vector<LogJob>> logs(project_dirs.size());
  KeptDirs kept(project_dirs.size());
  ScanQueue queue(project_dirs.size(), std::max<uint64_t>(options.range_bytes, 1));
  size_t threads =
      options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::vector<std::pair<ScanQueue::LogRef, FileCount>>> range_counts(threads);
  std::atomic<size_t> worker{0};
  run_workers(threads, [&] {
    auto& counted = range_counts[worker++];
    ScanBuffers buffers = make_scan_buffers(options.buffer_bytes);
    while (auto task = queue.next()) {
      size_t project = task->log.project;
      if (task->kind == ScanQueue::Task::Kind::List) {
        logs[project] = project_logs(project_dirs[project], project, kept);
        queue.listed(project, logs[project].size());
        continue;
      }
      LogJob& job = logs[project][task->log.index];
      if (task->kind == ScanQueue::Task::Kind::Range) {
        counted.emplace_back(task->log,
                             count_range(job.dir_fd, job.path, task->begin, task->end, buffers));
        continue;
      }
      uint64_t size = 0;
      auto opened = open_regular_at(job.dir_fd, job.path.c_str(), &size, &job.modified);
      uint64_t end = queue.opened(task->log, opened ? size : 0);
      if (!opened) continue;
      job.count = count_open_range(*opened, size, 0, end, buffers);
      ::close(*opened);
    }
  });
  for (const auto& list : range_counts)
    for (const auto& [log, count] : list)
      add_count(logs[log.project][log.index].count, count);

  auto cutoff = options.now - kUsageDayWindow;
  std::map<std::string, ProjectStat> per_project; // names with bad bytes replaced may meet
  std::map<std::string, DayStat> per_day;
  for (const auto& list : logs)
    for (const auto& job : list) {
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