/*
 * Builds session records from the JSONL logs under ~/.codex/sessions, newest first. Each log's
 * first lines give an id, a working directory and the first user text. A name comes from the
 * thread index file when that file has the id, and the tail of every log supplies the preview when
 * it is valid UTF-8. Logs outside the folder scope of the workspace root are skipped, and
 * scan_codex registers, scans and reads in that order.
 */
#include "base/atomic_file.hpp"
#include "core/sessions/readers.hpp"

#include <unordered_map>

namespace mirevolt::sessions_detail {

namespace {

constexpr uint64_t kCodexMinBytes = 512;
constexpr size_t kCodexHeadLines = 30;

struct CodexPatterns {
  re2::RE2 cwd_tag{R"re(<cwd>([^<]+)</cwd>)re"};
  re2::RE2 cwd_json{R"re("cwd":"([^"]+)")re"};
  re2::RE2 session_id{R"re("sessionId":"([^"]+)")re"};
  // Only a 36-character value of hex digits and dashes is taken as an id.
  re2::RE2 meta_id{R"re("id":"([0-9a-f-]{36})")re"};
  re2::RE2 first_user{R"re("content":"([^"]{1,80})")re"};
  // The whole text, escapes included; the preview cuts it.
  re2::RE2 reply{R"re("output_text","text":"((?:[^"\\]|\\.)+)")re"};
};

const CodexPatterns& patterns() {
  static const CodexPatterns p;
  return p;
}

// The first non-empty text between `opening` (which ends in a quote) and the next quote: what
// the pattern `opening([^"]+)"` captures, found by plain search. The index of a heavy user has
// thousands of lines, and a pattern match per line made it the slowest part of a warm listing.
std::optional<std::string> quoted_after(std::string_view line, std::string_view opening) {
  for (size_t pos = line.find(opening); pos != std::string_view::npos;
       pos = line.find(opening, pos + 1)) {
    size_t start = pos + opening.size();
    size_t end = line.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    if (end > start) return std::string(line.substr(start, end - start));
  }
  return std::nullopt;
}

// Thread names by session id; a later line for the same id wins.
std::unordered_map<std::string, std::string> thread_names(const std::filesystem::path& index) {
  std::unordered_map<std::string, std::string> names;
  auto read = read_file(index);
  // An unreadable or non-UTF-8 index yields no names, and sessions fall back to other names.
  if (!read || !is_valid_utf8(*read)) return names;
  std::string_view text = *read;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // Past the last line pos exceeds the size, which ends the loop.
    pos = end + 1;
    auto id = quoted_after(line, R"("id":")");
    auto name = quoted_after(line, R"("thread_name":")");
    if (id && name) names[*id] = std::move(*name);
  }
  return names;
}

std::optional<std::string_view> reply_of_line(std::string_view line) {
  re2::StringPiece text;
  if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), patterns().reply, &text))
    return std::nullopt;
  // The view points into line and is valid only while that text lives.
  return std::string_view(text.data(), text.size());
}

struct CodexHead {
  std::optional<std::string> id;
  std::optional<std::string> cwd;
  std::optional<std::string> first_user;
};

std::optional<CodexHead> read_head(const std::filesystem::path& path) {
  const auto& p = patterns();
  LineReader reader(path);
  if (!reader.is_open()) return std::nullopt;
  CodexHead head;
  std::string line;
  bool usable = false;
  for (size_t n = 0; n < kCodexHeadLines && reader.next(line, usable); ++n) {
    if (!usable) continue;
    // The id is taken only from a session_meta line; sessionId is preferred over id.
    if (!head.id && line.find("session_meta") != std::string::npos) {
      head.id = capture(line, p.session_id);
      if (!head.id) head.id = capture(line, p.meta_id);
    }
    if (!head.cwd) {
      // The <cwd> tag form is tried before the JSON member.
      auto c = capture(line, p.cwd_tag);
      if (!c) c = capture(line, p.cwd_json);
      if (c && !c->empty()) head.cwd = reduce_backslash_pairs(*c);
    }
    if (!head.first_user && line.find("user_message") != std::string::npos)
      head.first_user = capture(line, p.first_user);
  }
  return head;
}

} // namespace

void add_codex_logs(LogCatalog& logs, const std::filesystem::path& home, int owner) {
  logs.add(owner, (home / ".codex" / "sessions").native(), has_jsonl_extension, kCodexMinBytes,
           true);
}

std::vector<TimedSession> read_codex(const SessionScanInput& input, const LogCatalog& logs,
                                     int owner) {
  std::vector<TimedSession> out;
  // A record's time comes from the file alone: read the newest logs until the cap is filled.
  NewestFirst newest(logs, owner);
  // The whole index is read once per call, before any log.
  auto names = thread_names(input.home / ".codex" / "session_index.jsonl");
  FolderScope scope = folder_scope(input.workspaceRoot);
  while (out.size() < kCodexSessionCap) {
    auto file = newest.next();
    if (!file) break;
    auto head = read_head(file->path);
    if (!head) continue;
    std::string cwd = head->cwd.value_or("");
    if (!cwd_in_scope(cwd, scope)) continue;

    Session s;
    // Without an id in the head the file stem is used; the name falls back from the index to the
    // first user text, then to the first 12 characters of the id.
    s.id = head->id ? *head->id : file_stem_text(file->path);
    if (auto it = names.find(s.id); it != names.end())
      s.name = it->second;
    else if (head->first_user)
      s.name = *head->first_user;
    else
      s.name = first_chars(s.id, 12);
    s.branch = "-";
    s.project = project_in_scope(cwd, scope);
    s.cwd = cwd;
    set_file_fields(s, *file, input.now);
    // The tail is read for every record kept.
    auto tail = read_log_tail(file->path, file->size);
    if (tail && is_valid_utf8(*tail)) s.preview = last_reply(*tail, reply_of_line);
    s.agent = "codex";
    out.push_back({std::move(s), file->modified});
  }
  return out;
}

std::vector<TimedSession> scan_codex(const SessionScanInput& input) {
  LogCatalog logs;
  add_codex_logs(logs, input.home, 0);
  logs.scan(kScanThreads);
  return read_codex(input, logs, 0);
}

} // namespace mirevolt::sessions_detail
