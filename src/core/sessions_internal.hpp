#pragma once
// Helpers shared by the per-agent scanners.
#include "base/paths.hpp"
#include "core/session_files.hpp"
#include "core/session_record.hpp"
#include "core/session_scope.hpp"
#include "core/sessions.hpp"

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

// Threads each agent's scan lists and stats its logs with; the three agents run side by side.
inline constexpr size_t kScanThreads = 4;

// Newest first by time value; equal times keep their order.
inline void sort_newest_first(std::vector<LogFile>& files) {
  // Heavy users have tens of thousands of logs: small keys are sorted, each record moves once.
  std::vector<std::pair<std::chrono::system_clock::time_point, size_t>> keys;
  keys.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    keys.emplace_back(files[i].modified, i);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<LogFile> sorted;
  sorted.reserve(files.size());
  for (const auto& k : keys)
    sorted.push_back(std::move(files[k.second]));
  files = std::move(sorted);
}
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
std::vector<TimedSession> scan_claude(const ClaudeScan& scan);
std::vector<TimedSession> scan_codex(const SessionScanInput& input);
std::vector<TimedSession> scan_gemini(const SessionScanInput& input);

} // namespace mirevolt::sessions_detail
