#pragma once
// Text that came from the cloud (an error body, a close reason) made safe to log, store and
// show: cut to a bound at a character boundary, line breaks and tabs turned into spaces, other
// control characters and invalid UTF-8 replaced by U+FFFD. A hostile body can then neither
// forge a log line nor flood the log, the status or the interface.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirevolt {

// The bound for text taken from one cloud answer.
inline constexpr size_t kCloudTextMax = 512;
// The bound for one relay log line or stored error, which may quote a cloud text.
inline constexpr size_t kRelayLineMax = 1024;

// At most `max` bytes of the cleaned text; a cut one ends in "…" (counted in `max`).
std::string printable_text(std::string_view text, size_t max = kCloudTextMax);

} // namespace mirevolt
