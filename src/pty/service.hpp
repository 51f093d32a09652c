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

// Removes the terminal and sends its exit item under the terminals lock; then, outside it, ends
// and reaps the program and announces "pty-destroyed". An unknown id does nothing.
void pty_kill(const AppHandle& app, AppState& state, std::string_view id);

// Longest wait for a program that closed its terminal to be reaped.
inline constexpr std::chrono::milliseconds kReapWait{1000};
// Longest wait of an ending reader for the kill of its terminal to finish.
inline constexpr std::chrono::milliseconds kKillWait{10000};

// The reader's end of output: a terminal still listed sends its exit item, has its program
// reaped and its descriptors released; one being killed is waited for. Then "pty-exit-{}".
void terminal_output_ended(const AppHandle& app, AppState& state, const std::string& id,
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

// What a remote viewer starts from. The snapshot and the subscription are taken under one
// holding of the terminals lock: the items received follow the snapshot with no gap and no
// overlap. A receiver more than 256 items behind is told it lagged and goes on.
struct TerminalSubscription {
  std::string snapshot; // base64 of the replay buffer
  BroadcastReceiver<RemoteTerminalEvent> receiver;
  bool exited = false; // the output had already ended: no exit item will follow
};
std::optional<TerminalSubscription> subscribe_terminal(AppState& state, std::string_view id);

// Exit clean-up of the main window: empties the map under its lock, sending each terminal's
// exit item; then kills and reaps every program at once, outside the lock. Emits nothing.
void kill_all_terminals(AppState& state);

} // namespace mirevolt
