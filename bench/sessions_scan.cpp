// Times the session listing on a synthetic home: first call, calls with cold file contents,
// and warm calls, beside `find` listing the same tree with each file's size and time (the
// facts the scan needs) in the same run.
// Usage: sessions_scan [--logs N] [--claude-folders F] [home-dir] (N logs in all, 26,000 unless
// given, the claude ones in F project folders, 200 unless given; a temporary home is generated
// and removed when none is given; a given directory is generated when it holds no agent logs).
#include "core/sessions/list.hpp"
#include "session_home_gen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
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

// Drops cached file contents (directory and inode caches stay).
void evict_contents(const fs::path& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_ms(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The first line of /proc/loadavg: other work on the machine skews every figure.
std::string load_average() {
  std::string line = "unknown\n";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128];
    if (std::fgets(buf, sizeof buf, f)) line = buf;
    std::fclose(f);
  }
  return line;
}

// One run of `find home -type f -printf "%s %T@\n"` with its output thrown away, in ms.
double time_find(const fs::path& home) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, 1);
    const char* args[] = {"find", home.c_str(), "-type", "f", "-printf", "%s %T@\n", nullptr};
    execvp("find", const_cast<char* const*>(args));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return ms_since(t0);
}

// The generator's mix of agents, scaled to `total` logs.
bench::GenCounts counts_for(int total) {
  bench::GenCounts c;
  int all = c.claude + c.codex + c.gemini;
  c.codex = static_cast<int>(static_cast<int64_t>(total) * c.codex / all);
  c.gemini = static_cast<int>(static_cast<int64_t>(total) * c.gemini / all);
  c.claude = total - c.codex - c.gemini;
  return c;
}

} // namespace

int main(int argc, char** argv) {
  bench::GenCounts counts;
  fs::path home;
  bool remove = false;
  int folders = counts.claude_folders;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--logs" && i + 1 < argc)
      counts = counts_for(std::stoi(argv[++i]));
    else if (a == "--claude-folders" && i + 1 < argc)
      folders = std::stoi(argv[++i]);
    else
      home = a;
  }
  counts.claude_folders = folders;
  if (home.empty()) {
    std::string templ = (fs::temp_directory_path() / "mirevolt-bench-XXXXXX").string();
    home = mkdtemp(templ.data());
    remove = true;
  }
  if (!fs::exists(home / ".claude/projects")) {
    auto t0 = std::chrono::steady_clock::now();
    bench::generate_home(home, counts);
    std::printf(
        "generated %d claude logs in %d folders, %d codex, %d gemini logs in %.0f ms at %s\n",
        counts.claude, counts.claude_folders, counts.codex, counts.gemini, ms_since(t0),
        home.c_str());
  }
  SessionScanInput input{home, counts.workspace, std::chrono::system_clock::now()};

  auto t0 = std::chrono::steady_clock::now();
  auto first = get_sessions(input);
  std::printf("first call:           %8.2f ms (%zu sessions)\n", ms_since(t0), first.size());

  std::vector<double> cold;
  for (int i = 0; i < 3; ++i) {
    evict_contents(home);
    t0 = std::chrono::steady_clock::now();
    get_sessions(input);
    cold.push_back(ms_since(t0));
  }
  std::printf("contents evicted:     %8.2f ms (median of 3)\n", median(cold));

  // Warm calls and `find` alternate, so both see the same load on a shared machine; CPU time
  // (user and system) is printed too, as it does not depend on how busy the machine is.
  std::vector<double> warm, find;
  double warm_cpu = 0, find_cpu = 0;
  constexpr int kRounds = 7, kWarmPerRound = 3;
  for (int r = 0; r < kRounds; ++r) {
    double cpu0 = cpu_ms(RUSAGE_CHILDREN);
    find.push_back(time_find(home));
    find_cpu += cpu_ms(RUSAGE_CHILDREN) - cpu0;
    for (int i = 0; i < kWarmPerRound; ++i) {
      cpu0 = cpu_ms(RUSAGE_SELF);
      t0 = std::chrono::steady_clock::now();
      get_sessions(input);
      warm.push_back(ms_since(t0));
      warm_cpu += cpu_ms(RUSAGE_SELF) - cpu0;
    }
  }
  std::printf("warm:                 %8.2f ms (median of %zu, min %.2f, max %.2f)\n", median(warm),
              warm.size(), *std::min_element(warm.begin(), warm.end()),
              *std::max_element(warm.begin(), warm.end()));
  std::printf("find floor:           %8.2f ms (find -type f -printf '%%s %%T@', median of %zu)\n",
              median(find), find.size());
  std::printf("ratio warm/find:      %8.3f (target at most 0.2)\n", median(warm) / median(find));
  std::printf("cpu per call:         %8.2f ms warm, %.2f ms find (user and system, all threads)\n",
              warm_cpu / static_cast<double>(warm.size()),
              find_cpu / static_cast<double>(find.size()));
  std::printf("machine:              %u cores, load %s", std::thread::hardware_concurrency(),
              load_average().c_str());

  std::vector<double> per_agent[3];
  for (int i = 0; i < 10; ++i) {
    t0 = std::chrono::steady_clock::now();
    scan_claude_sessions(input);
    per_agent[0].push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    scan_codex_sessions(input);
    per_agent[1].push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    scan_gemini_sessions(input);
    per_agent[2].push_back(ms_since(t0));
  }
  std::printf("warm per agent:       claude %.2f ms, codex %.2f ms, gemini %.2f ms\n",
              median(per_agent[0]), median(per_agent[1]), median(per_agent[2]));

  std::vector<double> project;
  for (int i = 0; i < 10; ++i) {
    t0 = std::chrono::steady_clock::now();
    get_sessions_for_project(counts.workspace + "/proj3", home, std::chrono::system_clock::now());
    project.push_back(ms_since(t0));
  }
  std::printf("project sessions:     %8.2f ms (median of 10)\n", median(project));

  if (remove) {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return 0;
}
