#pragma once
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "pty/feed.hpp"
#include "pty/output_flow.hpp"
#include "pty/pty_process.hpp"

#include <memory>
#include <string>

namespace mirevolt {

// Runs until the terminal's output ends: each chunk goes to the feed (the replay buffer and the
// remote viewers), then out as "pty-data-{id}"; the end as "pty-exit-{id}". It stops reading
// while the window (`flow`) or a remote viewer (`feed`) is behind, and resumes with them. The
// terminal is ended on every way out, a failure included, and a failure is reported.
void read_terminal_output(std::string id, std::shared_ptr<PtyMaster> master,
                          std::shared_ptr<TerminalFeed> feed, std::shared_ptr<OutputFlow> flow,
                          AppHandlePtr app, AppStatePtr state);

} // namespace mirevolt
