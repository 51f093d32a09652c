/*
 * Turns a session log, one JSON document per line, into Markdown. session_markdown pulls lines
 * from a LineReader, parses each usable one and hands it to append_line, which writes user text,
 * assistant text and tool-use headings. export_session looks for "<id>.jsonl" in each directory
 * under home/.claude/projects and renders the first one that exists. Lines that do not parse or
 * lack the expected shape add nothing.
 */
#include "core/sessions/export.hpp"

#include "base/json.hpp"
#include "base/paths.hpp"
#include "core/session_files.hpp"

#include <system_error>

namespace mirevolt {

namespace {

void append_line(std::string& out, const json& doc) {
  if (!doc.is_object()) return;
  auto type_it = doc.find("type");
  std::string_view type;
  // A missing or non-string "type" leaves `type` empty, so neither branch below matches and the
  // line adds nothing.
  if (type_it != doc.end() && type_it->is_string()) type = type_it->get_ref<const std::string&>();
  auto message = doc.find("message");
  if (message == doc.end() || !message->is_object()) return;
  auto content = message->find("content");
  if (content == message->end()) return;
  if (type == "user") {
    if (content->is_string()) out += "## User\n\n" + content->get<std::string>() + "\n\n";
  } else if (type == "assistant" && content->is_array()) {
    // Parts are written in order: text parts become "## Assistant" sections, tool_use parts only a
    // heading with the tool's name ("tool" when it has none), and other kinds are skipped.
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      auto kind_it = part.find("type");
      std::string_view kind;
      if (kind_it != part.end() && kind_it->is_string())
        kind = kind_it->get_ref<const std::string&>();
      if (kind == "text") {
        auto text = part.find("text");
        if (text != part.end() && text->is_string())
          out += "## Assistant\n\n" + text->get<std::string>() + "\n\n";
      } else if (kind == "tool_use") {
        auto name = part.find("name");
        std::string tool =
            name != part.end() && name->is_string() ? name->get<std::string>() : "tool";
        out += "### Tool: " + tool + "\n\n";
      }
    }
  }
}

} // namespace

std::string session_markdown(LineReader& reader) {
  std::string out = "# Session Export\n\n";
  std::string line;
  bool usable = false;
  // The loop runs until next returns false; a line marked not usable, or one that fails to parse,
  // is skipped. An empty log still yields the heading alone.
  while (reader.next(line, usable)) {
    if (!usable) continue;
    auto parsed = parse_json(line);
    if (parsed) append_line(out, *parsed);
  }
  return out;
}

Result<std::string> export_session(std::string_view sessionId, const std::filesystem::path& home) {
  if (home.empty()) return failure("No home dir");
  // The same message answers a bad id, an unlistable projects folder and no match.
  std::string not_found = "Session file not found: " + std::string(sessionId);
  // An id names a file in one project directory, never a path.
  if (sessionId.find('/') != std::string_view::npos ||
      sessionId.find('\0') != std::string_view::npos)
    return failure(not_found);
  auto projects = home / ".claude" / "projects";
  auto entries = list_dir(projects);
  // A projects folder that cannot be listed reads as not found, not as an error.
  if (!entries) return failure(not_found);
  std::string file_name = std::string(sessionId) + ".jsonl";
  // Directories are tried in list_dir's order, and the first that holds the file wins. An error
  // from exists counts as the file being absent.
  for (const auto& e : *entries) {
    auto path = projects / e.name / file_name;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    LineReader reader(path);
    // A file that exists but will not open ends the search with the reader's error; later
    // directories are not tried.
    if (!reader.is_open()) return failure(reader.open_error());
    return session_markdown(reader);
  }
  return failure(not_found);
}

Result<std::string> export_session(std::string_view sessionId) {
  return export_session(sessionId, home_dir());
}

} // namespace mirevolt
