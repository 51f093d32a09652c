#pragma once
// A pseudo-terminal's master end and the program started on its slave end.
#include "base/result.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// The master end, non-blocking, waited on by the runtime's event loop. Shared by the
// terminal's record, its reader and writes in flight; the descriptor closes with the last owner.
// Waits and the stop's handlers run on the terminal's strand.
class PtyMaster : public std::enable_shared_from_this<PtyMaster> {
public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  PtyMaster(boost::asio::io_context& io, int fd);
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;

  enum class ReadOutcome { Data, Empty, End };
  // Reads what is there now, without waiting: Data (`n` set), Empty (nothing yet), or End (end
  // of input, an error, or `stop`). One reader only.
  ReadOutcome read_now(char* buf, size_t cap, size_t& n);
  // Writes what the terminal takes now without waiting; `bytes` keeps the rest.
  Status write_now(std::string_view& bytes);
  Status resize(TerminalSize size);

  // The terminal's foreground process group; negative when there is none.
  pid_t foreground_group() const;

  const Strand& strand() const { return strand_; }
  // On the strand: `then(true)` once the terminal can be read (or written), `then(false)` once
  // stopped. One wait of each kind at a time.
  void when_readable(std::function<void(bool)> then);
  void when_writable(std::function<void(bool)> then);

  // Any thread: ends waiting reads and writes for good, even while a descendant of the program
  // still holds the slave end open; then the stop handlers run on the strand.
  void stop();
  bool stopped() const { return stopped_.load(); }
  // On the strand: `then` runs once stopped (at once when it already is).
  void on_stop(std::function<void()> then);

private:
  void wait(boost::asio::posix::stream_descriptor::wait_type type, std::function<void(bool)> then);

  Strand strand_;
  boost::asio::posix::stream_descriptor descriptor_; // the strand's own
  std::atomic<bool> stopped_{false};
  bool stop_handled_ = false;                        // the strand's own
  std::vector<std::function<void()>> stop_handlers_; // the strand's own
};

// The program's keyboard. A write never waits on the program: what the terminal does not take
// at once is queued, in order, and written as the terminal takes it, from the event loop, so a
// program that stops reading holds up neither the command queue nor any other terminal.
struct PtyWriter : std::enable_shared_from_this<PtyWriter> {
  static constexpr size_t kMaxPending = 64u << 20;

  std::shared_ptr<PtyMaster> master;
  std::mutex lock;
  std::string pending;   // accepted, not yet handed to the terminal, from `written` on
  size_t written = 0;    // the part of `pending` the terminal has taken
  bool draining = false; // a wait for the terminal to take more is under way
  Status failed;         // once a write failed, every later one fails the same way

  Status write(std::string_view bytes);
  // Bytes accepted and not yet taken by the terminal.
  size_t pending_bytes();

private:
  void drain(bool writable);
};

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
  int pidfd = -1; // the caller's to close
};

// Opens a pseudo-terminal and starts the program on it as session leader with the terminal
// as its controlling terminal; this process keeps no slave descriptor. `pidfd` watches the
// program's end (-1 where the system has no process descriptors).
// `error_number`, when given, gets the system's error of a failure.
Result<SpawnedPty> spawn_on_pty(const PtyCommand& command, int* error_number = nullptr);

} // namespace mirevolt
