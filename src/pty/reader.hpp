#pragma once
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "pty/output_flow.hpp"
#include "pty/pty_process.hpp"

#include <memory>
#include <string>

namespace mirevolt {

// Runs until the terminal's output ends: each chunk goes to the replay buffer and the
// channel under the terminals lock, then out as "pty-data-{id}"; the end as "pty-exit-{id}".
// It stops reading while `flow` is paused (the window is behind) and resumes with it.
void pty_reader_thread(std::string id, std::shared_ptr<PtyMaster> master,
                       std::shared_ptr<OutputFlow> flow, AppHandlePtr app, AppStatePtr state);

} // namespace mirevolt
