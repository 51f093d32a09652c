// Times the usage statistics over a synthetic home of about 1 GiB of claude logs made of real
// bytes and shaped like a heavy user's (see claude_log_gen.hpp), against plain read(2) of the
// same files with the same threads and buffer size.
// Usage: usage_scan [--verify] [--mib N] [--buffer-kib N] [--only scan|read|ranged N] [home-dir]
// --only runs one side N times and prints nothing else, for a profiler.
// A temporary home is generated and removed when no directory is given; a given directory is
// generated when it holds no logs and kept.
#include "claude_log_gen.hpp"
#include "integrations/usage.hpp"
#include "support/usage_reference.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace mirevolt;
namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// This process's processor time, all threads, user and system, in milliseconds: less moved than
// the wall clock by other work on a busy machine.
double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) /
         1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the scan reads: the same files the usage scan opens.
std::vector<std::string> log_files(const fs::path& home) {
  std::vector<std::string> out;
  auto base = home / ".claude" / "projects";
  auto projects = list_dir(base);
  for (const auto& p : projects.value_or(std::vector<DirEntry>{})) {
    if (!p.is_dir) continue;
    auto entries = list_dir(base / p.name);
    for (const auto& f : entries.value_or(std::vector<DirEntry>{}))
      if (!f.is_dir && has_jsonl_extension(f.name))
        out.push_back((base / p.name / f.name).string());
  }
  return out;
}

uint64_t tree_bytes(const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// The median and the largest log size, in KiB.
std::pair<uint64_t, uint64_t> size_spread_kib(const std::vector<std::string>& files) {
  std::vector<uint64_t> sizes;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) sizes.push_back(static_cast<uint64_t>(st.st_size) >> 10);
  }
  if (sizes.empty()) return {0, 0};
  std::sort(sizes.begin(), sizes.end());
  return {sizes[sizes.size() / 2], sizes.back()};
}

// The scan's peak resident memory, measured in a child so the generator does not count.
long scan_peak_rss_kib(const fs::path& home, int64_t now) {
  pid_t pid = fork();
  if (pid == 0) {
    auto s = get_usage_stats(
        {.home = home, .now = std::chrono::system_clock::time_point(std::chrono::seconds(now))});
    _exit(s.sessionsCount > 0 ? 0 : 1);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

bool same(const UsageStats& a, const UsageStats& b, const char* what) {
  if (a == b) return true;
  std::fprintf(stderr, "MISMATCH on %s: scan %s\nreference %s\n", what,
               dump_json(to_json(a)).substr(0, 400).c_str(),
               dump_json(to_json(b)).substr(0, 400).c_str());
  return false;
}

// Reads every file with `threads` threads through a buffer of `buffer` bytes, touching one
// byte per read, the least any scan must do. With a `range`, files larger than twice it are
// cut into ranges of that size, largest first, as the scan cuts them.
uint64_t plain_read(const std::vector<std::string>& files, unsigned threads, size_t buffer,
                    uint64_t range = 0) {
  struct Piece {
    size_t file;
    uint64_t begin, end;
  };
  constexpr uint64_t kToEnd = ~uint64_t{0};
  std::vector<Piece> pieces;
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st {};
    if (range == 0 || ::stat(files[i].c_str(), &st) != 0) {
      pieces.push_back({i, 0, kToEnd});
      continue;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t step = size <= 2 * range ? std::max<uint64_t>(size, 1) : range;
    for (uint64_t at = 0; at < size; at += step)
      pieces.push_back({i, at, std::min(size, at + step)});
  }
  if (range != 0)
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
      return a.end - a.begin > b.end - b.begin;
    });
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> sum{0};
  run_workers(threads, [&] {
    std::vector<char> buf(buffer);
    uint64_t local = 0;
    for (size_t i = next++; i < pieces.size(); i = next++) {
      const Piece& p = pieces[i];
      int fd = ::open(files[p.file].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (uint64_t off = p.begin; off < p.end;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), p.end - off));
        ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
        if (n <= 0) break;
        local += static_cast<unsigned char>(buf[static_cast<size_t>(n) - 1]);
        off += static_cast<uint64_t>(n);
      }
      ::close(fd);
    }
    sum += local;
  });
  return sum;
}

} // namespace

int main(int argc, char** argv) {
  bool verify_all = false;
  uint64_t mib = 1024;
  std::string only;
  int only_times = 0;
  size_t buffer = UsageScanOptions{}.buffer_bytes;
  fs::path home;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verify")
      verify_all = true;
    else if (a == "--mib" && i + 1 < argc)
      mib = std::stoull(argv[++i]);
    else if (a == "--buffer-kib" && i + 1 < argc)
      buffer = std::stoull(argv[++i]) << 10;
    else if (a == "--only" && i + 2 < argc) {
      only = argv[++i];
      only_times = std::stoi(argv[++i]);
    } else
      home = a;
  }
  bool remove = home.empty();
  if (remove) {
    std::string templ = (fs::temp_directory_path() / "mirevolt-usage-XXXXXX").string();
    home = mkdtemp(templ.data());
  }
  const int64_t now = 1'750'000'000;
  auto at_now = std::chrono::system_clock::time_point(std::chrono::seconds(now));
  if (!only.empty()) {
    if (!fs::exists(home / ".claude" / "projects")) bench::generate_claude_tree(home, mib, now);
    UsageScanOptions options{.home = home, .now = at_now, .buffer_bytes = buffer};
    auto files = log_files(home);
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 0; i < only_times; ++i) {
      if (only == "scan")
        get_usage_stats(options);
      else if (only == "ranged")
        plain_read(files, threads, options.buffer_bytes, options.range_bytes);
      else
        plain_read(files, threads, options.buffer_bytes);
    }
    if (remove) fs::remove_all(home);
    return 0;
  }

  // The real scan must state the same rule as the plain reference before it is timed.
  {
    std::string templ = (fs::temp_directory_path() / "mirevolt-usage-check-XXXXXX").string();
    fs::path small = mkdtemp(templ.data());
    bench::generate_claude_tree(small, 24, now);
    bool ok = same(get_usage_stats({.home = small, .now = at_now, .buffer_bytes = 4096}),
                   reference::usage_stats(small, at_now), "the small fixture");
    fs::remove_all(small);
    if (!ok) return 1;
  }

  if (!fs::exists(home / ".claude" / "projects")) {
    auto t0 = std::chrono::steady_clock::now();
    bench::generate_claude_tree(home, mib, now);
    std::printf("generated %llu MiB of logs in %.0f ms at %s\n",
                static_cast<unsigned long long>(mib), ms_since(t0), home.c_str());
  }
  auto files = log_files(home);
  uint64_t bytes = tree_bytes(files);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  UsageScanOptions options{.home = home, .now = at_now, .buffer_bytes = buffer};
  // Measured first, while this process is small: the child starts with a copy of it.
  long rss = scan_peak_rss_kib(home, now);
  if (verify_all &&
      !same(get_usage_stats(options), reference::usage_stats(home, at_now), "the whole tree"))
    return 1;

  const uint64_t range = options.range_bytes;
  plain_read(files, threads, buffer);
  plain_read(files, threads, buffer, range);
  auto stats = get_usage_stats(options);
  std::vector<double> read_ms, ranged_ms, scan_ms, read_cpu, scan_cpu;
  for (int rep = 0; rep < 5; ++rep) {
    double c0 = cpu_ms();
    auto t0 = std::chrono::steady_clock::now();
    plain_read(files, threads, buffer);
    read_ms.push_back(ms_since(t0));
    read_cpu.push_back(cpu_ms() - c0);
    c0 = cpu_ms();
    t0 = std::chrono::steady_clock::now();
    get_usage_stats(options);
    scan_ms.push_back(ms_since(t0));
    scan_cpu.push_back(cpu_ms() - c0);
    t0 = std::chrono::steady_clock::now();
    plain_read(files, threads, buffer, range);
    ranged_ms.push_back(ms_since(t0));
  }
  double gib = static_cast<double>(bytes) / (1u << 30);
  double a = median(read_ms), b = median(scan_ms), r = median(ranged_ms);
  auto [median_kib, largest_kib] = size_spread_kib(files);
  std::printf("files %zu (median %llu KiB, largest %llu KiB), %.2f GiB, threads %u, buffer %zu "
              "KiB, sessions counted %u\n",
              files.size(), static_cast<unsigned long long>(median_kib),
              static_cast<unsigned long long>(largest_kib), gib, threads, buffer >> 10,
              stats.sessionsCount);
  std::printf("plain read (a): median %.1f ms, %.2f GiB/s\n", a, gib / (a / 1000));
  std::printf("usage scan (b): median %.1f ms, %.2f GiB/s\n", b, gib / (b / 1000));
  std::printf("ratio (b)/(a): %.2f (target at most 1.5)\n", b / a);
  double ac = median(read_cpu), bc = median(scan_cpu);
  std::printf("processor time, all threads: plain read %.0f ms, usage scan %.0f ms, ratio %.2f\n",
              ac, bc, bc / ac);
  std::printf("plain read in %llu MiB ranges (r): median %.1f ms; ratio (b)/(r): %.2f\n",
              static_cast<unsigned long long>(range >> 20), r, b / r);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("scan peak RSS: %.1f MiB (target below %u MiB)\n", rss / 1024.0, 64 + 2 * threads);
  if (remove) fs::remove_all(home);
  return 0;
}
