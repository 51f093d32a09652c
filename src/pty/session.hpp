#pragma once
// One terminal as the terminals map holds it.
#include "pty/feed.hpp"
#include "pty/output_flow.hpp"
#include "pty/program_end.hpp"
#include "pty/pty_process.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace mirevolt {

inline constexpr size_t kTerminalReadBytes = 4096;

// Size, the writer and master handles and `exited` are guarded by the terminals lock (the lock
// of `AppState::pty_sessions`); the feed has a lock of its own. The id is the map's key. Once
// the program has ended and is reaped, `writer` and `pty` are released (null), so an ended
// terminal keeps no descriptors while its record stays listed.
struct PtySession {
  ~PtySession() { feed->close(); }

  std::shared_ptr<PtyWriter> writer;
  ChildProcess child;
  std::shared_ptr<PtyMaster> pty;
  std::string name;
  std::string cwd;         // as requested
  std::string command;     // empty for a plain login shell
  uint64_t created_at = 0; // Unix seconds
  TerminalSize size;
  // The replay buffer and the remote viewers, shared with the reader.
  std::shared_ptr<TerminalFeed> feed = std::make_shared<TerminalFeed>();
  // Output handed to the window and not yet taken; shared with the reader.
  std::shared_ptr<OutputFlow> flow = std::make_shared<OutputFlow>();
  // The program has ended and its viewers were told: writes answer the I/O error (the system
  // itself would take them silently).
  bool exited = false;
};

} // namespace mirevolt
