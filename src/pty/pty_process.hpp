#pragma once
// A pseudo-terminal's master end and the program started on its slave end.
#include "base/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace mirevolt {

struct TerminalSize {
  uint16_t rows = 24;
  uint16_t cols = 80;
};

// The master end. Shared by the terminal's record, its reader thread and writes in flight;
// the descriptors close with the last owner.
class PtyMaster {
public:
  PtyMaster(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~PtyMaster();
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  // Up to `cap` bytes, waiting while none are there; 0 once the output has ended (end of
  // input, an error, or `stop`). One reader only.
  size_t read_some(char* buf, size_t cap);
  // Writes every byte, waiting while the program does not read; the system's error text.
  Status write_all(std::string_view bytes);
  // Writes what the terminal takes now without waiting; `bytes` keeps the rest.
  Status write_now(std::string_view& bytes);
  Status resize(TerminalSize size);

  // The terminal's foreground process group; negative when there is none.
  pid_t foreground_group() const;

  // Ends the reader and any waiting write for good, even while a descendant of the
  // program still holds the slave end open.
  void stop();
  // Waits at most `bound` for `stop`; true once stopped.
  bool wait_stopped(std::chrono::milliseconds bound);
  // Waits until `child` has ended and reaps it (true), or until `stop` (false: the one who
  // stopped it reaps the program).
  bool wait_program(struct ChildProcess& child);

private:
  bool wait_for(short events);
  int fd_;
  int wake_fd_;
  std::atomic<bool> stopped_{false};
  bool last_read_short_ = false; // the reader thread's own
};

// The program's keyboard. A write never waits on the program: what the terminal does not take
// at once is queued, in order, and written by a thread of its own, so a program that stops
// reading holds up neither the command queue nor any other terminal.
struct PtyWriter : std::enable_shared_from_this<PtyWriter> {
  static constexpr size_t kMaxPending = 64u << 20;

  std::shared_ptr<PtyMaster> master;
  std::mutex lock;
  std::string pending;   // accepted, not yet handed to the terminal
  size_t in_flight = 0;  // handed to the terminal, not yet all taken
  bool draining = false; // a drain thread owns the writing
  Status failed;         // once a write failed, every later one fails the same way

  Status write(std::string_view bytes);
  // Bytes accepted and not yet taken by the terminal.
  size_t pending_bytes();

private:
  void drain();
};

// The started program, the leader of its own session and process group. Signals are sent and
// the program reaped under `lock` only, so no signal can reach a process that later took over
// its pid.
struct ChildProcess {
  pid_t pid = -1;
  std::mutex lock;
  bool reaped = false;
};

// A program to end as closing its terminal would: its process group and the terminal's
// foreground group (none when negative).
struct ProgramToEnd {
  ChildProcess* child;
  pid_t foreground_group = -1;
};

// SIGHUP to every group; up to five checks 50 ms apart (no wait before the first) for the
// programs to end; then SIGKILL to the groups, so descendants that ignore the hang-up end too;
// then each program is reaped. Programs already reaped are left alone.
void end_programs(const std::vector<ProgramToEnd>& programs);

struct PtyCommand {
  std::string program;           // looked up on PATH when it has no slash
  std::vector<std::string> args; // after argv[0]
  std::optional<std::string> cwd;
  std::vector<std::string> env; // "NAME=value"
  TerminalSize size;
};

struct SpawnedPty {
  std::shared_ptr<PtyMaster> master;
  pid_t pid = -1;
};

// Opens a pseudo-terminal and starts the program on it as session leader with the terminal
// as its controlling terminal; this process keeps no slave descriptor.
Result<SpawnedPty> spawn_on_pty(const PtyCommand& command);

} // namespace mirevolt
