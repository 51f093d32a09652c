// Terminal output throughput: a bare pseudo-terminal read loop against the full service
// path (reader, ring, channel, base64, emitter), and the echo latency of a one-byte write.
// Usage: pty_throughput [bytes]   (default 1 GiB)
#include "app/state.hpp"
#include "bare_pty_loop.hpp"
#include "pty/service.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace mirevolt;
using namespace bench;

namespace {

// Serves as the app's event sink: it counts pty-data bytes straight from the base64 length without
// decoding, and wakes waiters on pty-exit.
struct CountingEmitter {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> data_events{0};
  std::mutex m;
  std::condition_variable cv;
  bool exited = false;

  AppHandlePtr handle() {
    auto app = std::make_shared<AppHandle>();
    app->deliver_event = [this](const std::string& name, const json& payload) {
      if (name.rfind("pty-data-", 0) == 0) {
        const auto& b64 = payload.get_ref<const std::string&>();
        // Decoded size is length/4*3 minus padding; "AAA=" gives 4/4*3-1 = 2 bytes.
        size_t pad =
            b64.size() >= 2 ? (b64[b64.size() - 1] == '=') + (b64[b64.size() - 2] == '=') : 0;
        bytes.fetch_add(b64.size() / 4 * 3 - pad, std::memory_order_relaxed);
        // The release store pairs with the acquire loads in echo_latency, which polls this count
        // to spot each echo.
        data_events.fetch_add(1, std::memory_order_release);
      } else if (name.rfind("pty-exit-", 0) == 0) {
        std::lock_guard g(m);
        exited = true;
        cv.notify_all();
      }
    };
    return app;
  }
};

// A shell waits for one line and then floods `bytes` zeros. Timing runs from writing that line to
// the exit event, and CPU covers the whole process, service threads included.
Figures service_path(uint64_t bytes) {
  auto state = std::make_shared<AppState>();
  CountingEmitter counter;
  auto app = counter.handle();
  auto spawned =
      pty_spawn(app, state, "/", "read go; exec head -c " + std::to_string(bytes) + " /dev/zero");
  if (!spawned) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.error().c_str());
    return {};
  }
  // A viewer of the exit only: the feed is in use, and nobody holds the reader.
  auto viewer = subscribe_terminal(*state, *spawned, false);
  // Startup output is allowed to arrive first; subtracting `before` keeps it out of the total.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint64_t before = counter.bytes.load();
  auto start = Clock::now();
  double cpu_start = process_cpu_seconds();
  (void)pty_write(*state, *spawned, "\n");
  {
    std::unique_lock g(counter.m);
    counter.cv.wait(g, [&] { return counter.exited; });
  }
  double secs = seconds_since(start);
  double cpu = process_cpu_seconds() - cpu_start;
  uint64_t total = counter.bytes.load() - before;
  kill_all_terminals(*state);
  if (total < bytes)
    std::fprintf(stderr, "service path saw %llu bytes\n", (unsigned long long)total);
  // For example, 1 GiB in 2 s of wall time and 1 s of CPU gives 536.9 MB/s and about 931 cpu
  // us/MB.
  return {total / secs / 1e6, cpu * 1e6 / (total / 1e6)};
}

// Raw mode without echo makes cat return each byte once, so one new data event marks one round
// trip.
void echo_latency(int rounds) {
  auto state = std::make_shared<AppState>();
  CountingEmitter counter;
  auto app = counter.handle();
  auto spawned = pty_spawn(app, state, "/", "stty raw -echo; echo ready; exec cat");
  if (!spawned) return;
  const std::string& id = *spawned;
  // The first data event is the "ready" line, which shows cat is about to run.
  while (counter.data_events.load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> us;
  us.reserve(rounds);
  // 50 extra rounds run first and are discarded as warm-up.
  for (int i = 0; i < rounds + 50; ++i) {
    uint64_t seen = counter.data_events.load(std::memory_order_acquire);
    auto start = Clock::now();
    (void)pty_write(*state, id, "a");
    // Spins instead of sleeping, so the wait adds no scheduler wake-up delay.
    while (counter.data_events.load(std::memory_order_acquire) == seen) {
    }
    double took = seconds_since(start) * 1e6;
    if (i >= 50) us.push_back(took); // the first rounds warm up
  }
  kill_all_terminals(*state);
  std::sort(us.begin(), us.end());
  // Index is p*(n-1) truncated; with 2000 samples, p50 is element 999 and p99 is element 1979.
  auto pct = [&](double p) { return us[static_cast<size_t>(p * (us.size() - 1))]; };
  std::printf("echo latency of a one-byte pty_write (%d rounds): p50 %.1f us, p99 %.1f us\n",
              rounds, pct(0.50), pct(0.99));
}

} // namespace

int main(int argc, char** argv) {
  // An optional second argument sets the round count, default 3 and at least 1.
  uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // The spawned terminals get a fresh temporary HOME and bash as SHELL. rmdir at the end removes
  // it only if it is still empty.
  char home[] = "/tmp/pty-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  setenv("SHELL", "/bin/bash", 1);

  // Alternating rounds; the best of each is the least disturbed by other load.
  Figures bare, service;
  // Bare and service runs alternate, and each kind keeps the round with the highest MB/s.
  for (int i = 0; i < rounds; ++i) {
    Figures b = bare_loop(bytes);
    Figures s = service_path(bytes);
    std::printf("round %d: bare %.1f MB/s (%.0f cpu us/MB), service %.1f MB/s (%.0f cpu us/MB)\n",
                i + 1, b.mb_per_s, b.cpu_us_per_mb, s.mb_per_s, s.cpu_us_per_mb);
    if (b.mb_per_s > bare.mb_per_s) bare = b;
    if (s.mb_per_s > service.mb_per_s) service = s;
  }
  std::printf("output of %llu bytes, best of %d rounds\n", (unsigned long long)bytes, rounds);
  std::printf("  bare pty read loop: %8.1f MB/s  %6.0f cpu us/MB\n", bare.mb_per_s,
              bare.cpu_us_per_mb);
  std::printf("  service path:       %8.1f MB/s  %6.0f cpu us/MB\n", service.mb_per_s,
              service.cpu_us_per_mb);
  std::printf("  service / bare:     %8.2f\n",
              bare.mb_per_s > 0 ? service.mb_per_s / bare.mb_per_s : 0.0);
  echo_latency(2000);
  rmdir(home);
  return 0;
}
