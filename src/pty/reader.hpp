#pragma once
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "pty/feed.hpp"
#include "pty/output_flow.hpp"
#include "pty/pty_process.hpp"

#include <memory>
#include <string>

namespace mirevolt {

struct TerminalReaderParts {
  std::string id;
  std::shared_ptr<PtyMaster> master;
  std::shared_ptr<TerminalFeed> feed;
  std::shared_ptr<OutputFlow> flow;
  AppHandlePtr app;
  AppStatePtr state;
  int pidfd = -1; // taken over; -1: the program's end is looked for once the output ends
};

// Reads the terminal's output on the runtime's event loop, holding no thread while it waits:
// each chunk goes to the feed (the replay buffer and the remote viewers), then out as
// "pty-data-{id}" from the thread that read it; the end as "pty-exit-{id}". It stops reading
// while the window (`flow`) or a remote viewer (`feed`) is behind, and resumes when they take
// output, leave, or a viewer's limit runs out. The terminal ends when its output ends and its
// program has ended, or when its program has ended and the output that was under way is read,
// even while a descendant keeps the terminal open. A failure is reported and ends the program.
void start_terminal_reader(TerminalReaderParts parts);

} // namespace mirevolt
