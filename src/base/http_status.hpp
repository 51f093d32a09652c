#pragma once
#include <string>
#include <string_view>

namespace mirevolt {

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(int status);
// The status as its number and reason phrase: "401 Unauthorized".
std::string http_status_text(int status);

} // namespace mirevolt
