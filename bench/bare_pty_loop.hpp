#pragma once
// The physical limit of terminal output: `head` writing flat out into a pseudo-terminal, read
// with plain blocking reads. The benchmarks print their figures beside it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of this process (its threads, not the child writing the output).
inline double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Figures {
  double mb_per_s = 0;
  double cpu_us_per_mb = 0; // of the reading side: load on other cores does not change it
};

inline Figures bare_loop(uint64_t bytes) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  std::string count = std::to_string(bytes);
  auto start = Clock::now();
  double cpu_start = process_cpu_seconds();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    close(slave);
    execlp("head", "head", "-c", count.c_str(), "/dev/zero", (char*)nullptr);
    _exit(127);
  }
  close(slave);
  std::vector<char> buf(65536);
  uint64_t total = 0;
  while (true) {
    ssize_t n = read(master, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  double secs = seconds_since(start);
  double cpu = process_cpu_seconds() - cpu_start;
  close(master);
  int status;
  waitpid(pid, &status, 0);
  if (total != bytes)
    std::fprintf(stderr, "bare loop read %llu bytes\n", (unsigned long long)total);
  return {total / secs / 1e6, cpu * 1e6 / (total / 1e6)};
}

} // namespace bench
