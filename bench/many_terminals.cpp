// Many terminals at once, each printing a line a second, and the desktop's commands beside
// them: round trips of get_config, pty_write and pty_kill through the dispatcher the program
// builds (on the process runtime), and the process's threads as terminals are added.
// Usage: many_terminals [terminals]   (default 1000; fewer when the descriptors run out)
#include "base/base64.hpp"
#include "bench_fixture.hpp"
#include "pty/service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace mirevolt;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the "Threads:" line of /proc/self/status; the result is 0 when that line is not found.
size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Raises the soft limit on open files to the hard limit. Errors are ignored, and the limit read
// back afterwards is the one in force.
uint64_t raise_file_limit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

struct Bench : bench::BenchApp {
  std::atomic<uint64_t> data_events{0};
  std::atomic<uint64_t> exits{0};

  Bench() {
    // Replaces the fixture's no-op delivery with counters keyed by event-name prefix. Relaxed
    // order is enough because only the totals are read.
    app->deliver_event = [this](const std::string& name, const json&) {
      if (name.rfind("pty-data-", 0) == 0)
        data_events.fetch_add(1, std::memory_order_relaxed);
      else if (name.rfind("pty-exit-", 0) == 0)
        exits.fetch_add(1, std::memory_order_relaxed);
    };
  }

  // The round trip in milliseconds, and the answer.
  std::pair<double, Answer> call(std::string name, json payload = json::object()) {
    // The promise is shared with the callback, so an answer arriving after the 120 s wait has
    // given up still has a live promise to fill.
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    auto start = Clock::now();
    dispatcher.dispatch_or_not_found(
        {std::move(name), std::move(payload), [done](Answer a) { done->set_value(std::move(a)); }});
    if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      return {120000.0, Answer::fail("no answer within 120 s")};
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return {ms, answer.get()};
  }
};

struct Stats {
  std::vector<double> ms;
  size_t failed = 0;
  void print(const char* what) {
    std::sort(ms.begin(), ms.end());
    // Index floor(q*n), capped at n-1, into the sorted times. An empty list prints zeros.
    auto at = [&](double q) {
      return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
    };
    std::printf("  %-12s n=%4zu  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failed %zu\n", what,
                ms.size(), at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), failed);
  }
};

} // namespace

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0, which opens no terminals.
  size_t wanted = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  uint64_t limit = raise_file_limit();
  bench::BenchHome home("many-terminals", "start");
  if (!home.ok()) return 1;

  Bench b;
  (void)b.call("get_config"); // the runtime and the configuration are up
  size_t threads_before = thread_count();
  std::printf("open-files limit %llu; threads before the terminals: %zu\n",
              static_cast<unsigned long long>(limit), threads_before);

  // A line a second, no process started per line: `read -t 1` waits on the terminal.
  const std::string command = "stty -echo; while :; do echo \"tick $SECONDS\"; read -t 1 x; done";
  std::vector<std::string> ids;
  auto spawn_start = Clock::now();
  Stats spawns;
  std::string refused;
  // Spawns in sequence until the first refusal, such as running out of descriptors. The error text
  // is kept for the report.
  for (size_t i = 0; i < wanted; ++i) {
    auto [ms, a] = b.call("pty_spawn", {{"cwd", home.path}, {"command", command}});
    if (!a.is_ok()) {
      refused = a.error;
      break;
    }
    spawns.ms.push_back(ms);
    ids.push_back(a.value.get<std::string>());
  }
  double spawn_s = std::chrono::duration<double>(Clock::now() - spawn_start).count();
  std::printf("terminals open: %zu of %zu wanted (%.1f s)%s%s\n", ids.size(), wanted, spawn_s,
              refused.empty() ? "" : "; stopped by: ", refused.c_str());
  size_t threads_open = thread_count();

  // Waits 3 s after the last spawn before counting output.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  uint64_t events_start = b.data_events.load();
  auto measure_start = Clock::now();
  Stats config, write, kill;
  for (int i = 0; i < 200; ++i) {
    auto [ms, a] = b.call("get_config");
    config.ms.push_back(ms);
    config.failed += !a.is_ok();
    // Multiplying by 7919 spreads the 200 writes across the open terminals. With none open, every
    // write goes to the fixed id "term-0".
    const std::string& id = ids.empty() ? std::string("term-0") : ids[(i * 7919) % ids.size()];
    auto [wms, w] = b.call("pty_write", {{"termId", id}, {"data", base64_encode("x\n")}});
    write.ms.push_back(wms);
    write.failed += !w.is_ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double measured_s = std::chrono::duration<double>(Clock::now() - measure_start).count();
  // Every pty-data event in the window counts as one line, so the printed expectation is one event
  // per terminal per second.
  uint64_t events = b.data_events.load() - events_start;
  size_t kills = std::min<size_t>(100, ids.size());
  // Kills up to 100 terminals, newest first, each timed through the dispatcher.
  for (size_t i = 0; i < kills; ++i) {
    auto [ms, a] = b.call("pty_kill", {{"termId", ids[ids.size() - 1 - i]}});
    kill.ms.push_back(ms);
    kill.failed += !a.is_ok();
  }
  size_t threads_end = thread_count();

  std::printf("round trips with %zu terminals open:\n", ids.size());
  spawns.print("pty_spawn");
  config.print("get_config");
  write.print("pty_write");
  kill.print("pty_kill");
  std::printf("output: %.0f lines a second over %.1f s (%zu expected)\n", events / measured_s,
              measured_s, ids.size());
  std::printf("threads: %zu before the terminals, %zu with them open, %zu at the end\n",
              threads_before, threads_open, threads_end);

  kill_all_terminals(*b.state);
  home.remove();
  // Flushes all streams because _exit skips both the stdio flush and the destructors.
  std::fflush(nullptr);
  _exit(0);
}
