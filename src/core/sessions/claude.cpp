/*
 * Builds session records from the JSONL logs under ~/.claude/projects, newest file first. From
 * each file, regular expressions over the first lines give the branch, working directory and first
 * user text. The directory decides whether the log is in the folder scope, and the file's tail may
 * supply the last assistant reply as the preview. scan_claude is the one-source path: register the
 * directories, scan the catalog, then read.
 */
#include "base/json.hpp"
#include "base/json_text.hpp"
#include "core/sessions/readers.hpp"

namespace mirevolt::sessions_detail {

namespace {

constexpr uint64_t kClaudeMinBytes = 2048;
// Only this many lines from the top are searched; unusable lines count toward it.
constexpr size_t kClaudeHeadLines = 20;

// Matched on raw line text: a capture stops at the first quote, so an escaped quote ends it, and
// the first user text is 1 to 80 non-quote characters.
struct ClaudePatterns {
  re2::RE2 branch{R"re("gitBranch":"([^"]*)")re"};
  re2::RE2 cwd{R"re("cwd":"([^"]*)")re"};
  re2::RE2 first_user{R"re("content":"([^"]{1,80})")re"};
};

const ClaudePatterns& patterns() {
  // Compiled once, on first use.
  static const ClaudePatterns p;
  return p;
}

bool is_string(std::optional<std::string_view> value, std::string_view text) {
  if (!value) return false;
  auto body = json_text::string_body(*value);
  return body && *body == text;
}

// The reply of an assistant line: the string content of the older form, or the first
// non-empty text part of the content array. Thinking and tool-use parts never count.
std::optional<std::string_view> reply_of_line(std::string_view line) {
  using namespace json_text;
  // The tail's first line is usually cut; only whole documents are read.
  if (line.find(R"("assistant")") == std::string_view::npos || !parse_json(line).ok())
    return std::nullopt;
  auto message = member(line, "message");
  bool assistant = is_string(member(line, "type"), "assistant") ||
                   (message && is_string(member(*message, "role"), "assistant"));
  if (!assistant) return std::nullopt;
  auto content = message ? member(*message, "content") : member(line, "content");
  if (!content) return std::nullopt;
  // An empty string content gives no reply rather than looking further.
  if (auto text = string_body(*content)) {
    if (!text->empty()) return text;
    return std::nullopt;
  }
  for (auto part : elements(*content)) {
    if (!is_string(member(part, "type"), "text")) continue;
    auto text = member(part, "text");
    if (auto body = text ? string_body(*text) : std::nullopt; body && !body->empty()) return body;
  }
  return std::nullopt;
}

struct ClaudeHead {
  std::optional<std::string> branch;
  std::optional<std::string> cwd;
  std::optional<std::string> first_user;
};

std::optional<ClaudeHead> read_head(const std::filesystem::path& path) {
  const auto& p = patterns();
  LineReader reader(path);
  if (!reader.is_open()) return std::nullopt;
  ClaudeHead head;
  std::string line;
  bool usable = false;
  // Each field keeps the first non-empty match; first_user keeps trying later user lines while a
  // capture fails.
  for (size_t n = 0; n < kClaudeHeadLines && reader.next(line, usable); ++n) {
    if (!usable) continue;
    if (!head.branch)
      if (auto b = capture(line, p.branch); b && !b->empty()) head.branch = std::move(*b);
    if (!head.cwd)
      if (auto c = capture(line, p.cwd); c && !c->empty()) head.cwd = reduce_backslash_pairs(*c);
    if (!head.first_user && line.find(R"("type":"user")") != std::string::npos)
      head.first_user = capture(line, p.first_user);
  }
  return head;
}

} // namespace

void add_claude_logs(LogCatalog& logs, const std::filesystem::path& home, int owner) {
  auto projects = home / ".claude" / "projects";
  auto dirs = list_dir(projects);
  if (!dirs) return;
  // Only subdirectories are registered; files directly in projects are not.
  for (const auto& d : *dirs)
    if (d.is_dir)
      logs.add(owner, (projects / d.name).native(), has_jsonl_extension, kClaudeMinBytes);
}

std::vector<TimedSession> read_claude(const ClaudeScan& scan, const LogCatalog& logs, int owner) {
  std::vector<TimedSession> out;
  // A record's time comes from the file alone: read the newest logs until the cap is filled.
  NewestFirst newest(logs, owner);
  // Logs that cannot be opened or are out of scope are skipped without counting toward the cap.
  while (out.size() < scan.cap) {
    auto file = newest.next();
    if (!file) break;
    auto head = read_head(file->path);
    if (!head) continue;
    std::string cwd = head->cwd.value_or("");
    if (!cwd_in_scope(cwd, scan.scope)) continue;

    Session s;
    s.id = file_stem_text(file->path);
    // Name order: first user text, then the branch unless it is the detached "HEAD", then the
    // first 8 characters of the id (the file stem).
    if (head->first_user)
      s.name = *head->first_user;
    else if (head->branch && *head->branch != "HEAD")
      s.name = *head->branch;
    else
      s.name = first_chars(s.id, 8);
    s.branch = head->branch.value_or("-");
    s.project = project_in_scope(cwd, scan.scope);
    s.cwd = cwd;
    set_file_fields(s, *file, scan.now);
    if (scan.with_preview) {
      auto tail = read_log_tail(file->path, file->size);
      if (tail && is_valid_utf8(*tail)) s.preview = last_reply(*tail, reply_of_line);
    }
    s.agent = "claude";
    out.push_back({std::move(s), file->modified});
  }
  return out;
}

std::vector<TimedSession> scan_claude(const ClaudeScan& scan) {
  LogCatalog logs;
  add_claude_logs(logs, scan.home, 0);
  logs.scan(kScanThreads);
  return read_claude(scan, logs, 0);
}

} // namespace mirevolt::sessions_detail
