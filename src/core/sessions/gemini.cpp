#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "core/sessions/readers.hpp"

namespace mirevolt::sessions_detail {

namespace {

constexpr uint64_t kGeminiMinBytes = 256;
constexpr size_t kMaxChatBytes = 64u << 20;

bool is_chat_name(std::string_view name) {
  return name.starts_with("session-") && name.ends_with(".json");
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
      if (!s.empty()) return first_chars(s, 80);
      break;
    }
  }
  return std::nullopt;
}

} // namespace

std::vector<TimedSession> scan_gemini(const SessionScanInput& input) {
  std::vector<TimedSession> out;
  auto tmp = input.home / ".gemini" / "tmp";
  auto dirs = list_dir(tmp);
  if (!dirs) return out;
  std::vector<std::filesystem::path> chat_dirs;
  for (const auto& d : *dirs)
    if (d.is_dir) chat_dirs.push_back(tmp / d.name / "chats");
  std::vector<std::vector<LogFile>> found(chat_dirs.size());
  parallel_for(
      chat_dirs.size(),
      [&](size_t i) {
        found[i] = list_log_files(
            chat_dirs[i], [](std::string_view name) { return is_chat_name(utf8_lossy(name)); },
            kGeminiMinBytes);
      },
      kScanThreads);
  std::vector<LogFile> files;
  for (auto& list : found)
    for (auto& f : list)
      files.push_back(std::move(f));
  // A record's time comes from the file alone: read the newest chats until the cap is filled.
  sort_newest_first(files);
  for (const auto& file : files) {
    if (out.size() >= kGeminiSessionCap) break;
    auto read = read_file(file.path, kMaxChatBytes);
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
    s.name = first ? *first : first_chars(s.id, 12);
    s.branch = "-";
    s.project = "(gemini)";
    s.cwd = input.workspaceRoot;
    set_file_fields(s, file, input.now);
    s.agent = "gemini";
    out.push_back({std::move(s), file.modified});
  }
  return out;
}

} // namespace mirevolt::sessions_detail
