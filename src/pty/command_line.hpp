#pragma once
// What a terminal's command line tells about it, read word by word.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

// The first whitespace-separated word of `command`, or "Terminal" when it has none.
std::string terminal_name(std::string_view command);

// The login shell's arguments: a command runs in an interactive login shell, so the user's
// start-up files (also those that return early unless interactive) shape its environment as
// in their own terminal; a plain shell is interactive already.
std::vector<std::string> shell_arguments(std::string_view command);

// The agent session a command resumes: the word after "--resume" (anywhere) or after
// "resume" (not as the first word), stripped of quotes, when non-empty and not an option.
std::optional<std::string> resumed_session_id(std::string_view command);

} // namespace mirevolt
