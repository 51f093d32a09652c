#pragma once
// A `claude` session's conversation as a Markdown document.
#include "base/result.hpp"
#include <filesystem>
#include <string>
#include <string_view>

namespace mirevolt {

// The Markdown, or "Session file not found: {}", "No home dir" or the log's open error.
Result<std::string> export_session(std::string_view sessionId);
Result<std::string> export_session(std::string_view sessionId, const std::filesystem::path& home);

class LineReader;
// The Markdown of a log's lines; a read error ends the text where it stands.
std::string session_markdown(LineReader& reader);

} // namespace mirevolt
