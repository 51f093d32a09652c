#pragma once
// The terminal service: the one owner of the terminals in `AppState::pty_sessions`.
#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "pty/session.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

inline constexpr const char* kTerminalNotFound = "Terminal not found";

// Starts the login shell (`SHELL`, else /bin/bash) on a new 24 x 80 terminal, running
// `command` when it is not empty, records it, announces "pty-created" and starts its reader.
// The new terminal's id, "term-{}".
Result<std::string> pty_spawn(const AppHandlePtr& app, const AppStatePtr& state,
                              std::string_view cwd, std::string_view command);

// Writes every byte to the terminal's input. Never holds the terminals lock while writing.
Status pty_write(AppState& state, std::string_view id, std::string_view bytes);

Status pty_resize(AppState& state, std::string_view id, uint16_t rows, uint16_t cols);

// Removes the terminal and closes its feed under the terminals lock; then, outside it,
// announces "pty-destroyed" and sends the hang-up. The grace, the kill and the reaping follow
// on the event loop, then the reader ends with "pty-exit". An unknown id does nothing.
void pty_kill(const AppHandle& app, AppState& state, std::string_view id);

// Longest wait of an ending reader for the kill of its terminal to finish.
inline constexpr std::chrono::milliseconds kKillWait{10000};

// Descriptors kept free of terminals, for connections, files and the program's own needs.
uint64_t descriptors_kept_free(uint64_t open_files_limit);

// The terminal's record while it is listed with this master; else none.
std::shared_ptr<PtySession> listed_terminal(AppState& state, const std::string& id,
                                            const std::shared_ptr<PtyMaster>& master);

// The reader's end of a terminal whose program has ended and is reaped: its viewers get the
// exit and its descriptors are released while the record stays listed.
void mark_terminal_ended(AppState& state, PtySession& session);

// Ends the program of a terminal still listed (hang-up now, the kill after the grace period on
// the event loop), leaving the record and its feed as they are.
void end_program_of(AppState& state, const std::string& id,
                    const std::shared_ptr<PtyMaster>& master);

// One object per terminal (`command`, `createdAt`, `cwd`, `id`, `idle`, `name`), ended ones
// too. `idle`: closing it ends no program (it has ended, or its shell waits at its prompt).
json list_running_terminals(AppState& state);

struct RemoteTerminalSummary {
  std::string id;
  std::string name;
  std::string cwd;
  std::string command;
  uint64_t created_at = 0;
};
ordered_json to_json(const RemoteTerminalSummary& summary);
std::vector<RemoteTerminalSummary> terminal_summaries(AppState& state);

// The replay buffer as base64; "Terminal not found" when the terminal is unknown.
Result<std::string> pty_output_buffer(AppState& state, std::string_view id);

// A remote viewer's place in the terminal's feed: the snapshot of the replay buffer first,
// then the output that follows it with no gap and no overlap, the exit and the end. A viewer
// of the exit only (`wants_output` false) gets no output and never holds the reader back.
using TerminalSubscription = FeedSubscription;
std::optional<TerminalSubscription> subscribe_terminal(AppState& state, std::string_view id,
                                                       bool wants_output = true);

// Exit clean-up of the main window: empties the map under its lock, closing each terminal's
// feed; then, outside the lock, ends every program at once and waits until they, and those of
// earlier kills, are reaped. Emits nothing.
void kill_all_terminals(AppState& state);

} // namespace mirevolt
