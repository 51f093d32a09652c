#include "pty/service.hpp"

#include "base/base64.hpp"
#include "base/free_memory.hpp"
#include "base/login_shell.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/record_json.hpp"
#include "base/runtime.hpp"
#include "pty/command_line.hpp"
#include "pty/program_end.hpp"
#include "pty/reader.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/resource.h>
#include <system_error>
#include <thread>

namespace mirevolt {
namespace {

bool is_existing_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

std::optional<std::string> working_directory(std::string_view cwd) {
  std::filesystem::path requested(cwd);
  if (is_existing_dir(requested)) return std::string(cwd);
  auto home = home_dir();
  if (is_existing_dir(home)) return home.string();
  return std::nullopt; // stay where this process is
}

std::vector<std::string> terminal_environment() {
  std::vector<EnvChange> changes = {{"PYTHONIOENCODING", "utf-8"}, {"CLAUDECODE", ""}};
  // Started from a desktop launcher there is no TERM, and the agents' interfaces degrade.
  if (!getenv("TERM")) changes.push_back({"TERM", "xterm-256color"});
  // The view draws 24-bit colour; programs that look for it otherwise fall back to 256.
  if (!getenv("COLORTERM")) changes.push_back({"COLORTERM", "truecolor"});
  return build_environment(changes);
}

std::shared_ptr<PtySession> find_session(std::map<std::string, std::shared_ptr<PtySession>>& map,
                                         std::string_view id) {
  auto it = map.find(std::string(id));
  return it == map.end() ? nullptr : it->second;
}

// A terminal taken out of the map, with what ending it needs, read under the terminals lock.
struct Ending {
  std::shared_ptr<PtySession> session;
  std::shared_ptr<PtyMaster> master; // none once the output ended by itself
  pid_t foreground_group = -1;
};

// Under the terminals lock: the viewers get the exit and the end as the terminal leaves the map.
Ending take_out(std::shared_ptr<PtySession> session) {
  session->feed->close();
  std::shared_ptr<PtyMaster> master = session->pty;
  pid_t group = master ? master->foreground_group() : -1;
  return {std::move(session), std::move(master), group};
}

ProgramToEnd program_of(const Ending& e) {
  return {std::shared_ptr<ChildProcess>(e.session, &e.session->child), e.foreground_group};
}

bool already_reaped(ChildProcess& child) {
  std::lock_guard g(child.lock);
  return child.reaped;
}

// Releases the reader even while a descendant still holds the terminal open; the reader waits
// for this before its "pty-exit", so that event follows "pty-destroyed".
void release_reader(const Ending& e) {
  if (e.master) e.master->stop();
  e.session->flow->close();
}

// Per terminal: the master and the program's pidfd.
constexpr uint64_t kDescriptorsPerTerminal = 2;

uint64_t open_descriptor_count() {
  std::error_code ec;
  uint64_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool descriptors_for_a_terminal() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return true;
  uint64_t limit = rl.rlim_cur;
  uint64_t keep = descriptors_kept_free(limit);
  return open_descriptor_count() + kDescriptorsPerTerminal + keep <= limit;
}

Result<std::string> too_many_terminals(AppState& state) {
  size_t open = 0;
  {
    auto sessions = state.pty_sessions.lock();
    for (const auto& [id, s] : *sessions)
      if (s->pty) ++open;
  }
  return failure("Too many terminals are open (" + std::to_string(open) + ")");
}

void announce(const AppHandle& app, AppState& state, std::string_view event, const json& payload) {
  emit_logged(app, event, payload);
  state.remote_events.send(remote_event_text(event, payload));
}

} // namespace

uint64_t descriptors_kept_free(uint64_t open_files_limit) {
  // The remote host's connections may take a quarter of the limit; a little more stays for
  // configuration saves, logs and the window.
  return open_files_limit / 4 + 64;
}

Result<std::string> pty_spawn(const AppHandlePtr& app, const AppStatePtr& state,
                              std::string_view cwd, std::string_view command) {
  // The child gets C strings: a NUL would silently cut the command or directory short.
  if (command.find('\0') != std::string_view::npos || cwd.find('\0') != std::string_view::npos)
    return failure("nul byte found in provided data");
  PtyCommand cmd;
  cmd.program = login_shell();
  cmd.args = shell_arguments(command);
  cmd.cwd = working_directory(cwd);
  cmd.env = terminal_environment();
  if (!descriptors_for_a_terminal()) return too_many_terminals(*state);
  int saved_errno = 0;
  auto started = spawn_on_pty(cmd, &saved_errno);
  if (!started) {
    if (saved_errno == EMFILE || saved_errno == ENFILE || saved_errno == ENOSPC)
      return too_many_terminals(*state);
    return failure(std::move(started).error());
  }

  uint32_t number = 0;
  {
    auto counter = state->terminal_counter.lock();
    number = ++*counter;
  }
  std::string id = "term-" + std::to_string(number);

  auto session = std::make_shared<PtySession>();
  session->pty = started->master;
  session->writer = std::make_shared<PtyWriter>();
  session->writer->master = started->master;
  session->child.pid = started->pid;
  session->name = terminal_name(command);
  session->cwd = std::string(cwd);
  session->command = std::string(command);
  session->created_at = static_cast<uint64_t>(std::time(nullptr));
  state->pty_sessions.lock()->emplace(id, session);

  json payload = json::object();
  payload["id"] = id;
  payload["name"] = session->name;
  payload["cwd"] = session->cwd;
  payload["command"] = session->command;
  auto session_id = resumed_session_id(command);
  payload["sessionId"] = session_id ? json(*session_id) : json(nullptr);
  announce(*app, *state, "pty-created", payload);

  // Read on the event loop: a terminal holds no thread while it waits.
  start_terminal_reader(
      {id, started->master, session->feed, session->flow, app, state, started->pidfd});
  return id;
}

Status pty_write(AppState& state, std::string_view id, std::string_view bytes) {
  std::shared_ptr<PtyWriter> writer;
  {
    auto sessions = state.pty_sessions.lock();
    auto session = find_session(*sessions, id);
    if (!session) return failure(kTerminalNotFound);
    if (bytes.empty()) return {};
    if (session->exited) return failure(os_error_text(EIO));
    writer = session->writer;
  }
  // Outside the terminals lock: a program that stops reading blocks only this write.
  return writer->write(bytes);
}

Status pty_resize(AppState& state, std::string_view id, uint16_t rows, uint16_t cols) {
  auto sessions = state.pty_sessions.lock();
  auto session = find_session(*sessions, id);
  if (!session) return failure(kTerminalNotFound);
  TerminalSize size{rows, cols};
  if (session->pty)
    if (Status resized = session->pty->resize(size); !resized) return resized;
  session->size = size;
  return {};
}

void pty_kill(const AppHandle& app, AppState& state, std::string_view id) {
  Ending ending;
  {
    auto sessions = state.pty_sessions.lock();
    auto it = sessions->find(std::string(id));
    if (it == sessions->end()) return;
    ending = take_out(std::move(it->second));
    sessions->erase(it);
  }
  // Before the ending starts: the reader's "pty-exit" follows the ending, and so this event.
  announce(app, state, "pty-destroyed", json{{"id", std::string(id)}});
  if (already_reaped(ending.session->child)) {
    release_reader(ending);
    ending = {};
    // The record of a terminal whose reader has ended goes last here, with its buffers.
    release_free_memory();
    return;
  }
  // The hang-up grace runs on the event loop: the kill answers once the hang-up is sent.
  ProgramToEnd program = program_of(ending);
  end_program_soon(std::move(program), [ending = std::move(ending)] { release_reader(ending); });
}

std::shared_ptr<PtySession> listed_terminal(AppState& state, const std::string& id,
                                            const std::shared_ptr<PtyMaster>& master) {
  auto sessions = state.pty_sessions.lock();
  auto it = sessions->find(id);
  return it != sessions->end() && it->second->pty == master ? it->second : nullptr;
}

void mark_terminal_ended(AppState& state, PtySession& session) {
  {
    auto sessions = state.pty_sessions.lock();
    session.exited = true;
  }
  session.feed->end();
  auto sessions = state.pty_sessions.lock();
  session.pty.reset();
  session.writer.reset();
}

void end_program_of(AppState& state, const std::string& id,
                    const std::shared_ptr<PtyMaster>& master) {
  std::shared_ptr<PtySession> own;
  pid_t group = -1;
  {
    auto sessions = state.pty_sessions.lock();
    auto it = sessions->find(id);
    if (it == sessions->end() || it->second->pty != master) return;
    own = it->second;
    group = master->foreground_group();
  }
  end_program_soon({std::shared_ptr<ChildProcess>(own, &own->child), group});
}

namespace {

// Closing the terminal stops no program: its output has ended, or it is a plain login shell
// whose own group holds the terminal (no job in the foreground). A command runs until it ends.
bool closes_idle(const PtySession& s) {
  if (s.exited || !s.pty) return true;
  if (!s.command.empty()) return false;
  pid_t group = s.pty->foreground_group();
  return group <= 0 || group == s.child.pid;
}

} // namespace

json list_running_terminals(AppState& state) {
  json list = json::array();
  auto sessions = state.pty_sessions.lock();
  for (const auto& [id, s] : *sessions) {
    list.push_back(json{{"command", s->command},
                        {"createdAt", s->created_at},
                        {"cwd", s->cwd},
                        {"id", id},
                        {"idle", closes_idle(*s)},
                        {"name", s->name}});
  }
  return list;
}

ordered_json to_json(const RemoteTerminalSummary& summary) {
  static constexpr auto kFields = std::tuple{
      field("id", &RemoteTerminalSummary::id), field("name", &RemoteTerminalSummary::name),
      field("cwd", &RemoteTerminalSummary::cwd), field("command", &RemoteTerminalSummary::command),
      field("createdAt", &RemoteTerminalSummary::created_at)};
  return fields_to_json(summary, kFields);
}

std::vector<RemoteTerminalSummary> terminal_summaries(AppState& state) {
  std::vector<RemoteTerminalSummary> out;
  auto sessions = state.pty_sessions.lock();
  for (const auto& [id, s] : *sessions)
    out.push_back({id, s->name, s->cwd, s->command, s->created_at});
  return out;
}

Result<std::string> pty_output_buffer(AppState& state, std::string_view id) {
  std::shared_ptr<TerminalFeed> feed;
  {
    auto sessions = state.pty_sessions.lock();
    auto session = find_session(*sessions, id);
    if (!session) return failure(kTerminalNotFound);
    feed = session->feed;
  }
  return base64_encode(feed->replay());
}

std::optional<TerminalSubscription> subscribe_terminal(AppState& state, std::string_view id,
                                                       bool wants_output) {
  // Under the terminals lock: a terminal taken out of the map has its feed closed already.
  auto sessions = state.pty_sessions.lock();
  auto session = find_session(*sessions, id);
  if (!session) return std::nullopt;
  return session->feed->subscribe(wants_output);
}

void kill_all_terminals(AppState& state) {
  std::vector<Ending> ended;
  {
    auto sessions = state.pty_sessions.lock();
    for (auto& [id, session] : *sessions)
      ended.push_back(take_out(std::move(session)));
    sessions->clear();
  }
  for (auto& e : ended) {
    ProgramToEnd program = program_of(e);
    end_program_soon(std::move(program), [e = std::move(e)] { release_reader(e); });
  }
  // Those of earlier kills too: no program outlives the process.
  finish_program_endings();
}

} // namespace mirevolt
