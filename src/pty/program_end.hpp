#pragma once
// Ending the program of a terminal as closing the terminal would: the hang-up, a grace for the
// program to end by itself, then the kill and the reaping. The grace runs on the runtime's
// event loop, so whoever ends a program holds no thread through it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace mirevolt {

// The started program, the leader of its own session and process group. Signals are sent and
// the program reaped under `lock` only, so no signal can reach a process that later took over
// its pid.
struct ChildProcess {
  pid_t pid = -1;
  std::mutex lock;
  bool reaped = false;
};

// Reaps the program when it has ended, under its lock; true once reaped.
bool reap_if_ended(ChildProcess& child);

// A program to end: its process group and the terminal's foreground group (none when
// negative). `child` stays alive until the ending is over.
struct ProgramToEnd {
  std::shared_ptr<ChildProcess> child;
  pid_t foreground_group = -1;
};

// Longest wait after the hang-up for the program to end by itself.
inline constexpr std::chrono::milliseconds kHangUpGrace{200};

// Sends SIGHUP to every group and returns. On the event loop: once the program has ended or
// the grace has passed, SIGKILL to the groups (so descendants that ignore the hang-up end
// too), then the program is reaped and `then` runs (on a loop thread). A program already
// reaped is left alone.
void end_program_soon(ProgramToEnd program, std::function<void()> then = {});

// Blocks until every ending under way has killed and reaped its program, each after its own
// grace: for the process's exit, which must leave no program running. `then` handlers may run
// later, on the loop.
void finish_program_endings();

} // namespace mirevolt
