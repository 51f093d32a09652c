#pragma once
// Text helpers shared by the workspace walks: names as UTF-8, extensions, case folding.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.hpp"

namespace mirevolt {

// A path or name as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

// The raw bytes after the last "." of a file name; none without a "." or when the only "."
// is the first character.
std::optional<std::string_view> name_extension(std::string_view name);

// Unicode white space removed from both ends.
std::string_view trim_unicode(std::string_view text);

// The first `max_chars` code points of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, size_t max_chars);

// Lines split at line feeds, a carriage return before the line feed removed; a final
// line feed does not start another line.
template <class F> void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

} // namespace mirevolt
