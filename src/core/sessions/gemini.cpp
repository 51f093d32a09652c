/*
 * Finds gemini chat logs and turns the newest ones into session records. add_gemini_logs registers
 * the "chats" folder of each directory under home/.gemini/tmp in a LogCatalog, with a name filter
 * and a byte threshold. After the catalog is scanned, read_gemini takes files newest first, parses
 * each whole file as JSON and builds a Session from its sessionId and first user text. scan_gemini
 * runs both steps alone with owner 0.
 */
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "core/sessions/readers.hpp"

namespace mirevolt::sessions_detail {

namespace {

constexpr uint64_t kGeminiMinBytes = 256;
// 64 << 20 is 67,108,864 bytes, the read limit for one chat file.
constexpr size_t kMaxChatBytes = 64u << 20;

// Matched on the lossy UTF-8 text of the name: "session-1.json" passes, while "session-1.json.bak"
// and "chat-1.json" do not.
bool is_chat_name(std::string_view name) {
  std::string text = utf8_lossy(name);
  return text.starts_with("session-") && text.ends_with(".json");
}

// The first user message with a text: the first content part that has a string "text".
std::optional<std::string> first_user_message(const json& doc) {
  auto messages = doc.find("messages");
  if (messages == doc.end() || !messages->is_array()) return std::nullopt;
  for (const auto& m : *messages) {
    if (!m.is_object()) continue;
    auto type = m.find("type");
    if (type == m.end() || !type->is_string() || *type != "user") continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto text = part.find("text");
      if (text == part.end() || !text->is_string()) continue;
      const auto& s = text->get_ref<const std::string&>();
      // Only a message's first text part is looked at. If it is empty, the break moves on to the
      // next user message, not to later parts. A found text is cut to 80 characters.
      if (!s.empty()) return first_chars(s, 80);
      break;
    }
  }
  return std::nullopt;
}

} // namespace

void add_gemini_logs(LogCatalog& logs, const std::filesystem::path& home, int owner) {
  auto tmp = home / ".gemini" / "tmp";
  auto dirs = list_dir(tmp);
  if (!dirs) return;
  for (const auto& d : *dirs)
    if (d.is_dir) logs.add(owner, (tmp / d.name / "chats").native(), is_chat_name, kGeminiMinBytes);
}

std::vector<TimedSession> read_gemini(const SessionScanInput& input, const LogCatalog& logs,
                                      int owner) {
  std::vector<TimedSession> out;
  // A record's time comes from the file alone: read the newest chats until the cap is filled.
  NewestFirst newest(logs, owner);
  // Skipped files (unreadable, not UTF-8, not a JSON object, no sessionId) do not count toward the
  // cap, so reading goes on until the cap is met or the catalog runs out.
  while (out.size() < kGeminiSessionCap) {
    auto file = newest.next();
    if (!file) break;
    auto read = read_file(file->path, kMaxChatBytes);
    if (!read || !is_valid_utf8(*read)) continue;
    auto parsed = parse_json(*read);
    if (!parsed || !parsed->is_object()) continue;
    const json& doc = *parsed;
    auto sid = doc.find("sessionId");
    if (sid == doc.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
      continue;

    Session s;
    s.id = sid->get<std::string>();
    auto first = first_user_message(doc);
    // With no user text the name is the first 12 characters of the id.
    s.name = first ? *first : first_chars(s.id, 12);
    s.branch = "-";
    s.project = "(gemini)";
    // cwd is the input's workspace root, not a value from the file.
    s.cwd = input.workspaceRoot;
    set_file_fields(s, *file, input.now);
    s.agent = "gemini";
    // The file's modified time is kept with the record for the later newest-first merge.
    out.push_back({std::move(s), file->modified});
  }
  return out;
}

std::vector<TimedSession> scan_gemini(const SessionScanInput& input) {
  LogCatalog logs;
  // Owner 0 is enough here because this catalog holds gemini folders only.
  add_gemini_logs(logs, input.home, 0);
  logs.scan(kScanThreads);
  return read_gemini(input, logs, 0);
}

} // namespace mirevolt::sessions_detail
