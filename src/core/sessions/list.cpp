/*
 * Gathers past sessions of the claude, codex and gemini agents. get_sessions fills one LogCatalog
 * with the three agents' folders under distinct owners and scans it once. It then reads codex and
 * gemini on other threads while claude is read on this one, then merges, sorts newest first and
 * cuts the list. The per-agent scan_*_sessions calls and get_sessions_for_project run one scanner
 * alone and drop the timestamps. The sessions_detail helpers supply file fields, regex capture and
 * reply previews to the per-agent readers.
 */
#include "core/sessions/list.hpp"

#include "app/config.hpp"
#include "base/json_text.hpp"
#include "base/paths.hpp"
#include "core/sessions/readers.hpp"

#include <future>
#include <system_error>

namespace mirevolt {

namespace sessions_detail {

std::string file_stem_text(const std::filesystem::path& path) {
  return utf8_lossy(path.stem().native());
}

// sizeKb rounds down, so 1500 bytes gives 1. Age comes from seconds_since, so 7200 seconds gives
// "2h ago".
void set_file_fields(Session& s, const LogFile& file, std::chrono::system_clock::time_point now) {
  s.age = session_age_text(seconds_since(file.modified, now));
  s.sizeKb = file.size / 1024;
  s.ts = rfc3339_local(file.modified);
}

std::optional<std::string> capture(std::string_view line, const re2::RE2& pattern) {
  re2::StringPiece group;
  if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), pattern, &group))
    return std::nullopt;
  // The group is copied into a string because the StringPiece points into `line`.
  return std::string(group.data(), group.size());
}

std::string last_reply(std::string_view tail, ReplyOfLine reply_of) {
  std::vector<std::string_view> lines;
  // Splits on "\n" and drops a trailing "\r". For "a\nb\r\n" the lines are "a" and "b": pos
  // reaches the size after the last newline, so no empty last line is added.
  for (size_t pos = 0; pos < tail.size();) {
    size_t nl = tail.find('\n', pos);
    size_t end = nl == std::string_view::npos ? tail.size() : nl;
    std::string_view line = tail.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  // The first line from the end whose reply_of yields text wins. With none, the preview is empty.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto got = reply_of(*it))
      return std::string(json_text::cut_string_body(*got, kPreviewChars));
  return {};
}

} // namespace sessions_detail

using namespace sessions_detail;

std::vector<Session> scan_claude_sessions(const SessionScanInput& input) {
  std::vector<Session> out;
  // Scoped to the workspace root, capped at kClaudeSessionCap, with previews.
  for (auto& t : scan_claude(
           {input.home, folder_scope(input.workspaceRoot), kClaudeSessionCap, true, input.now}))
    out.push_back(std::move(t.session));
  return out;
}

std::vector<Session> scan_codex_sessions(const SessionScanInput& input) {
  std::vector<Session> out;
  for (auto& t : scan_codex(input))
    out.push_back(std::move(t.session));
  return out;
}

std::vector<Session> scan_gemini_sessions(const SessionScanInput& input) {
  std::vector<Session> out;
  for (auto& t : scan_gemini(input))
    out.push_back(std::move(t.session));
  return out;
}

namespace {

// Tags each agent's folders in the shared catalog so each reader takes only its own logs.
enum Owner { kClaude, kCodex, kGemini };

// Runs `read` on a thread of its own; on this thread when none can be started.
template <class Read> std::future<std::vector<TimedSession>> start_read(Read read) {
  // std::async with launch::async throws system_error when no thread can be started. A deferred
  // future then runs `read` on the thread that calls get().
  try {
    return std::async(std::launch::async, read);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, read);
  }
}

} // namespace

std::vector<Session> get_sessions(const SessionScanInput& input) {
  // The three agents' folders are listed and stat'ed together, the work split by files over
  // every thread; then their newest logs are read side by side.
  LogCatalog logs;
  add_claude_logs(logs, input.home, kClaude);
  add_codex_logs(logs, input.home, kCodex);
  add_gemini_logs(logs, input.home, kGemini);
  logs.scan(kScanThreads);
  // Both lambdas hold input and logs by reference; the get() calls below come before this function
  // returns.
  auto codex = start_read([&] { return read_codex(input, logs, kCodex); });
  auto gemini = start_read([&] { return read_gemini(input, logs, kGemini); });
  // Claude is read on this thread while the other two run.
  auto all = read_claude(
      {input.home, folder_scope(input.workspaceRoot), kClaudeSessionCap, true, input.now}, logs,
      kClaude);
  // The merge keeps claude, codex, gemini order among equal times.
  for (auto& t : codex.get())
    all.push_back(std::move(t));
  for (auto& t : gemini.get())
    all.push_back(std::move(t));
  // The stable sort keeps the claude, codex, gemini order among equal times. The cut comes after
  // the sort, so up to 30+20+20 = 70 records are reduced to the 50 newest across all agents.
  sort_newest_first(all);
  if (all.size() > kSessionCap) all.resize(kSessionCap);
  std::vector<Session> out;
  out.reserve(all.size());
  for (auto& t : all)
    out.push_back(std::move(t.session));
  return out;
}

std::vector<Session> get_sessions() {
  // The configuration is loaded on each call.
  return get_sessions({home_dir(), load_config().workspaceRoot, std::chrono::system_clock::now()});
}

std::vector<Session> get_sessions_for_project(std::string_view projectPath,
                                              const std::filesystem::path& home,
                                              std::chrono::system_clock::time_point now) {
  std::vector<Session> out;
  // Scoped to projectPath, capped at kProjectSessionCap, and without previews (the false flag).
  for (auto& t : scan_claude({home, folder_scope(projectPath), kProjectSessionCap, false, now}))
    out.push_back(std::move(t.session));
  return out;
}

std::vector<Session> get_sessions_for_project(std::string_view projectPath) {
  return get_sessions_for_project(projectPath, home_dir(), std::chrono::system_clock::now());
}

} // namespace mirevolt
