#pragma once
// A `claude` session's conversation as a Markdown document.
#include <filesystem>
#include <string>
#include <string_view>

namespace mirevolt {

struct ExportResult {
  std::string markdown; // when error is empty
  std::string error;
  bool ok() const { return error.empty(); }
};

ExportResult export_session(std::string_view sessionId);
ExportResult export_session(std::string_view sessionId, const std::filesystem::path& home);

class LineReader;
// The Markdown of a log's lines; a read error ends the text where it stands.
std::string session_markdown(LineReader& reader);

} // namespace mirevolt
