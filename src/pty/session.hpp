#pragma once
// One terminal as the terminals map holds it, and the items of its output channel.
#include "base/broadcast.hpp"
#include "pty/output_flow.hpp"
#include "pty/pty_process.hpp"
#include "pty/replay_ring.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace mirevolt {

inline constexpr size_t kReplayBufferBytes = 262144;
inline constexpr size_t kTerminalChannelCapacity = 256;
inline constexpr size_t kTerminalReadBytes = 4096;

// An item of a terminal's output channel: a chunk of output (standard base64 with padding)
// or the end of the output.
struct RemoteTerminalEvent {
  enum class Kind { Output, Exit };
  Kind kind = Kind::Output;
  std::string data; // with Output

  static RemoteTerminalEvent output(std::string base64) {
    return {Kind::Output, std::move(base64)};
  }
  static RemoteTerminalEvent exit() { return {Kind::Exit, {}}; }
};

// Output, size, channel sends and the writer and master handles are guarded by the terminals
// lock (the lock of `AppState::pty_sessions`). The id is the map's key. Once the output has
// ended by itself and the program is reaped, `writer` and `pty` are released (null), so an ended
// terminal keeps no descriptors while its record stays listed.
struct PtySession {
  std::shared_ptr<PtyWriter> writer;
  ChildProcess child;
  std::shared_ptr<PtyMaster> pty;
  std::string name;
  std::string cwd;     // as requested
  std::string command; // empty for a plain login shell
  ReplayRing output{kReplayBufferBytes};
  BroadcastSender<RemoteTerminalEvent> stream{kTerminalChannelCapacity};
  uint64_t created_at = 0; // Unix seconds
  TerminalSize size;
  // Output handed to the window and not yet taken; shared with the reader.
  std::shared_ptr<OutputFlow> flow = std::make_shared<OutputFlow>();
  // The output has ended and the exit item was sent: a later subscriber gets no item for
  // it, and writes answer the I/O error (the system itself would take them silently).
  bool exited = false;
};

} // namespace mirevolt
