#pragma once
// Text from outside (a server's error body, a close reason, a key quoted in an error) made
// safe to log, store and show: cut to a bound at a character boundary, line breaks and tabs
// turned into spaces, other control characters (C0, DEL, C1, the line and paragraph
// separators) and invalid UTF-8 replaced by U+FFFD. A hostile text can then neither forge a log
// line nor flood the log, the status or the interface.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr size_t kPrintableTextMax = 512;

// At most `max` bytes of the cleaned text; a cut one ends in "…" (counted in `max`).
std::string printable_text(std::string_view text, size_t max = kPrintableTextMax);

} // namespace mirevolt
