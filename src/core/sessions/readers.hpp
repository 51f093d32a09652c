#pragma once
// Helpers shared by the per-agent scanners.
#include "base/paths.hpp"
#include "core/log_catalog.hpp"
#include "core/session_files.hpp"
#include "core/sessions/list.hpp"
#include "core/sessions/record.hpp"
#include "core/sessions/scope.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirevolt::sessions_detail {

struct TimedSession {
  Session session;
  std::chrono::system_clock::time_point modified;
};

// Threads the agents' logs are listed and stat'ed with, all agents together.
inline constexpr size_t kScanThreads = 8;

// Newest first by time value; equal times keep their order.
inline void sort_newest_first(std::vector<TimedSession>& list) {
  std::stable_sort(list.begin(), list.end(), [](const TimedSession& a, const TimedSession& b) {
    return a.modified > b.modified;
  });
}

// Stem of a file name, with bytes that are not UTF-8 replaced.
std::string file_stem_text(const std::filesystem::path& path);

// Sets the fields that come from the file's facts: age, sizeKb, ts.
void set_file_fields(Session& s, const LogFile& file, std::chrono::system_clock::time_point now);

// The raw JSON text of the reply a log line carries, when it is an agent's reply line.
using ReplyOfLine = std::optional<std::string_view> (*)(std::string_view line);

// Previews hold at most this many characters of the reply as it stands in the JSON text.
inline constexpr size_t kPreviewChars = 120;

// The reply of the last line of `tail`, walking from the end, that carries one; cut to
// `kPreviewChars` characters, never inside a character or an escape.
std::string last_reply(std::string_view tail, ReplyOfLine reply_of);

// Group 1 of the first match of `pattern` in `line`; none without a match.
std::optional<std::string> capture(std::string_view line, const re2::RE2& pattern);

struct ClaudeScan {
  std::filesystem::path home;
  FolderScope scope;
  size_t cap = 0;
  bool with_preview = true;
  std::chrono::system_clock::time_point now;
};
// Each agent's log folders, added to a catalog under `owner`; then, once it is scanned, the
// agent's sessions from the newest logs.
void add_claude_logs(LogCatalog& logs, const std::filesystem::path& home, int owner);
void add_codex_logs(LogCatalog& logs, const std::filesystem::path& home, int owner);
void add_gemini_logs(LogCatalog& logs, const std::filesystem::path& home, int owner);
std::vector<TimedSession> read_claude(const ClaudeScan& scan, const LogCatalog& logs, int owner);
std::vector<TimedSession> read_codex(const SessionScanInput& input, const LogCatalog& logs,
                                     int owner);
std::vector<TimedSession> read_gemini(const SessionScanInput& input, const LogCatalog& logs,
                                      int owner);

// One agent alone: its catalog, scanned, read.
std::vector<TimedSession> scan_claude(const ClaudeScan& scan);
std::vector<TimedSession> scan_codex(const SessionScanInput& input);
std::vector<TimedSession> scan_gemini(const SessionScanInput& input);

} // namespace mirevolt::sessions_detail
