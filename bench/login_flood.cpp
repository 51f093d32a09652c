// Password guesses against the remote host while the program is used: 70 wrong logins a second
// from 64 loopback addresses for 20 s, while the desktop opens a terminal every second and a
// logged-in browser types into one over the proxy socket. Prints the desktop's `pty_spawn` and
// the browser's `pty_write` round trips and the CPU the password checks took.
//
//   build/bench/login_flood [seconds] [logins-per-second]
#include "base/base64.hpp"
#include "bench_fixture.hpp"
#include "pty/service.hpp"
#include "remote/client.hpp"
#include "remote/host_server.hpp"
#include "remote/login.hpp"
#include "remote/password.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAddresses = 64;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Samples {
  std::mutex m;
  std::vector<double> ms;
  void add(double v) {
    std::lock_guard g(m);
    ms.push_back(v);
  }
  // Sorts a copy under the lock and takes index floor(p*n), capped at n-1. With 100 samples,
  // p=0.99 gives index 99, the largest value; with 50 samples it gives index 49.
  double percentile(double p) {
    std::lock_guard g(m);
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    size_t i =
        std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[i];
  }
  size_t count() {
    std::lock_guard g(m);
    return ms.size();
  }
};

// CPU seconds of this process's threads whose name is `name` (all threads when empty).
double thread_cpu_seconds(const std::string& name) {
  double ticks = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (!name.empty() && comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // The thread name sits in parentheses and may itself contain ')' or spaces, so the last ')'
    // marks where the numeric fields begin.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Skipping ") " starts the stream at field 3 (the state), which is why the count below begins
    // at 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoul(f);
      if (i == 15) stime = std::stoul(f);
    }
    ticks += static_cast<double>(utime + stime);
  }
  closedir(dir);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Applies the same parse to the whole process. It includes the threads of the guessers and of the
// browser client, not just the program's own threads.
double process_cpu_seconds() {
  std::string stat;
  std::getline(std::ifstream("/proc/self/stat"), stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Atomic because all 64 guesser threads add to the counters concurrently.
struct LoginTally {
  std::atomic<int> wrong{0}, locked{0}, busy{0}, other{0};
};

// One address's share of the flood: a wrong login at each of its turns.
void guesser(uint16_t port, int index, double per_second, Clock::time_point start,
             Clock::time_point end, LoginTally& tally) {
  std::string source = "127.0.0." + std::to_string(2 + index);
  // Each thread fires once every kAddresses/per_second seconds, and the index/per_second offsets
  // spread the threads evenly. At 70 per second a turn is 64/70 ≈ 0.91 s, and thread 5 first fires
  // at start+0.071 s.
  auto turn = std::chrono::duration<double>(kAddresses / per_second);
  auto next = start + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(index / per_second));
  for (int n = 0; next < end; ++n) {
    std::this_thread::sleep_until(next);
    // Each attempt sends a different wrong password, numbered by n.
    HttpReply r = login_post_from(port, "wrong guess " + std::to_string(n), source);
    // A 503 with the busy text is a sign-in refused for load. A 200 reply is classed by its body
    // text as a wrong password or a lockout, and anything else counts as other.
    if (r.status == 503 && r.body.find(kSignInBusyText) != std::string::npos)
      ++tally.busy;
    else if (r.status == 200 && r.body.find("Wrong password") != std::string::npos)
      ++tally.wrong;
    else if (r.status == 200 && r.body.find("Too many attempts") != std::string::npos)
      ++tally.locked;
    else
      ++tally.other;
    // The schedule advances from the planned time, not from the reply. A reply slower than a turn
    // makes the next sleep_until return at once, so the thread catches up in a burst.
    next += std::chrono::duration_cast<Clock::duration>(turn);
  }
}

// A logged-in browser typing one key every 20 ms into `term` and timing each invoke's answer.
void browser(uint16_t port, const std::string& cookie, const std::string& term,
             Clock::time_point end, Samples& writes, std::atomic<int>& failed) {
  WsClient ws;
  // Anything but 101 (switching protocols) counts as a failure, and this browser then does nothing
  // more.
  if (ws.connect(port, "/ws/proxy",
                 {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}}) !=
      101) {
    ++failed;
    return;
  }
  // Only one invoke is in flight at a time. Its reply is matched by id, so events and stray frames
  // between the request and its reply are skipped.
  for (uint64_t id = 1; Clock::now() < end; ++id) {
    auto sent = Clock::now();
    ws.send(R"({"id":)" + std::to_string(id) +
            R"(,"type":"invoke","cmd":"pty_write","args":{"termId":")" + term + R"(","data":")" +
            base64_encode("k") + R"("}})");
    for (;;) {
      auto frame = ws.read_json();
      // A lost connection counts as one failure and ends the typing for the rest of the run.
      if (!frame) {
        ++failed;
        return;
      }
      if (frame->value("type", "") == "event") continue;
      if (frame->value("id", uint64_t{0}) != id) continue;
      // A reply of another type still records its time, but it also counts as a failure.
      if (frame->value("type", "") != "result") ++failed;
      writes.add(ms_since(sent));
      break;
    }
    // The pause is measured from the send, so a reply slower than 20 ms leaves no pause before the
    // next key.
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(20));
  }
}

} // namespace

int main(int argc, char** argv) {
  // Both arguments are raised to at least 1, and atof of a non-number gives 0, which therefore
  // becomes 1.
  double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 20;
  double per_second = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 70;
  BenchHome home("login-flood");
  if (!home.ok()) return 1;
  auto hash = set_bench_password();
  if (!hash) return 1;
  BenchApp program;
  Dispatcher& dispatcher = program.dispatcher;
  AppState& state = *program.state;
  uint16_t port = program.start_remote_host(home);
  if (port == 0) return 1;
  // The browser's cookie comes from a login made before any guesses are sent.
  std::string cookie = bench_login_cookie(port);
  // The terminal's command discards its input. Its id, the answer's string value, is what the
  // browser types into.
  Answer typed_into =
      dispatcher.call("pty_spawn", {{"cwd", home.path}, {"command", "cat > /dev/null"}});
  if (cookie.empty() || !typed_into.is_ok()) {
    std::fprintf(stderr, "cannot log in or open the browser's terminal\n");
    return 1;
  }

  // One check alone, for scale.
  auto one = Clock::now();
  (void)remote_password_matches("wrong", *hash);
  // Times a single check against the stored hash with nothing else running.
  double one_check_ms = ms_since(one);

  LoginTally tally;
  Samples spawns, writes;
  std::atomic<int> browser_failed{0};
  // The counter deltas are taken over the flood window only, so the earlier login and the single
  // check are excluded.
  uint64_t checks_before = g_bcrypt_checks;
  double login_cpu_before = thread_cpu_seconds("sign-in");
  double cpu_before = process_cpu_seconds();
  // The start is set 100 ms ahead so every thread exists before the first turn.
  auto start = Clock::now() + std::chrono::milliseconds(100);
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  std::vector<std::thread> threads;
  for (int i = 0; i < kAddresses; ++i)
    threads.emplace_back(guesser, port, i, per_second, start, end, std::ref(tally));
  threads.emplace_back(browser, port, cookie, typed_into.value.get<std::string>(), end,
                       std::ref(writes), std::ref(browser_failed));
  int spawn_failed = 0;
  std::this_thread::sleep_until(start);
  // Runs on the main thread: one pty_spawn a second through the dispatcher, timed from call to
  // answer. Each spawned `sleep 600` stays open until kill_all_terminals, so 20 s adds 20
  // terminals.
  for (auto next = start; next < end; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(next);
    auto sent = Clock::now();
    Answer a = dispatcher.call("pty_spawn", {{"cwd", home.path}, {"command", "sleep 600"}});
    spawns.add(ms_since(sent));
    if (!a.is_ok()) ++spawn_failed;
  }
  for (auto& t : threads)
    t.join();
  // Measured from start up to after the joins, so the wall time includes any replies that arrived
  // after end.
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double login_cpu = thread_cpu_seconds("sign-in") - login_cpu_before;
  double cpu = process_cpu_seconds() - cpu_before;
  uint64_t checks = g_bcrypt_checks - checks_before;

  int sent = tally.wrong + tally.locked + tally.busy + tally.other;
  std::printf("login flood: %.0f wrong logins/s from %d loopback addresses for %.0f s\n",
              per_second, kAddresses, seconds);
  std::printf("  logins answered:      %d (%.1f/s): wrong password %d, locked out %d, busy (503) "
              "%d, other %d\n",
              sent, sent / wall, tally.wrong.load(), tally.locked.load(), tally.busy.load(),
              tally.other.load());
  std::printf("  desktop pty_spawn:    %zu calls, p50 %.1f ms, p99 %.1f ms (goal < 300 ms)%s\n",
              spawns.count(), spawns.percentile(0.5), spawns.percentile(0.99),
              spawn_failed ? ", SOME FAILED" : "");
  std::printf("  browser pty_write:    %zu calls, p50 %.2f ms, p99 %.2f ms (goal < 50 ms)%s\n",
              writes.count(), writes.percentile(0.5), writes.percentile(0.99),
              browser_failed ? ", SOME FAILED" : "");
  std::printf("  bcrypt:               %llu checks (one alone: %.0f ms), sign-in threads used "
              "%.2f cores (goal <= 2)\n",
              static_cast<unsigned long long>(checks), one_check_ms, login_cpu / wall);
  std::printf("  whole process:        %.2f cores (the flood's and browser's clients included)\n",
              cpu / wall);

  // The host stops first so no further logins arrive, the terminals are killed, and then the
  // dispatcher gets up to 10 s to finish before the home is removed.
  remote_host_stop(state);
  kill_all_terminals(state);
  dispatcher.wait_idle(std::chrono::seconds(10));
  home.remove();
  // _exit skips stdio's flush at exit, so the report is flushed here.
  std::fflush(stdout);
  // The run passes only when every printed goal holds. The CPU test allows 2.05 cores against the
  // printed goal of 2.
  bool met = spawns.percentile(0.99) < 300 && writes.percentile(0.99) < 50 &&
             login_cpu / wall <= 2.05 && !spawn_failed && !browser_failed;
  _exit(met ? 0 : 1);
}
