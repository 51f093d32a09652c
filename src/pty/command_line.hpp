#pragma once
// What a terminal's command line tells about it, read word by word.
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// The first whitespace-separated word of `command`, or "Terminal" when it has none.
std::string terminal_name(std::string_view command);

// The agent session a command resumes: the word after "--resume" (anywhere) or after
// "resume" (not as the first word), stripped of quotes, when non-empty and not an option.
std::optional<std::string> resumed_session_id(std::string_view command);

} // namespace mirevolt
