/*
 * Splits a command line into words at ASCII whitespace, with no quote handling. From those words
 * it derives a terminal's name, its login shell's arguments, and the session id it resumes.
 */
#include "pty/command_line.hpp"

#include <vector>

namespace mirevolt {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Words are views into `text` and are valid only while the caller's string lives. For example, "
// claude --resume x " gives "claude", "--resume" and "x".
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i]))
      ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i]))
      ++i;
    // Skips the empty word that trailing whitespace would leave.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c)
    s.remove_prefix(1);
  while (!s.empty() && s.back() == c)
    s.remove_suffix(1);
  return s;
}

} // namespace

std::string terminal_name(std::string_view command) {
  auto words = split_words(command);
  return words.empty() ? std::string("Terminal") : std::string(words.front());
}

std::vector<std::string> shell_arguments(std::string_view command) {
  if (command.empty()) return {"-l"};
  return {"-i", "-l", "-c", std::string(command)};
}

std::optional<std::string> resumed_session_id(std::string_view command) {
  auto words = split_words(command);
  // Stops one word early: a "--resume" at the very end has no id after it.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    bool qualifies = words[i] == "--resume" || (i > 0 && words[i] == "resume");
    if (!qualifies) continue;
    // Strips single quotes from both ends, then double quotes, so 'abc' and "abc" both give abc.
    std::string_view id = strip_char(strip_char(words[i + 1], '\''), '"');
    if (!id.empty() && id.front() != '-') return std::string(id);
  }
  return std::nullopt;
}

} // namespace mirevolt
