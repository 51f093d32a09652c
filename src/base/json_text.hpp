#pragma once
// Reads JSON text as it stands, without decoding: members, elements and strings are slices
// of the text. Meant for text already checked to be valid JSON; on anything else the
// answers are empty, never out of bounds.
#include <optional>
#include <string_view>
#include <vector>

namespace mirevolt::json_text {

// The value of the first member of `object` whose name is written exactly as `name`.
std::optional<std::string_view> member(std::string_view object, std::string_view name);

// The elements of `array`; empty when it is not an array.
std::vector<std::string_view> elements(std::string_view array);

// The text between the quotes when `value` is a string, escapes left as written.
std::optional<std::string_view> string_body(std::string_view value);

// The longest prefix of a string body that holds at most `max_chars` characters and cuts
// neither a UTF-8 sequence nor an escape; an escaped surrogate pair is one unit.
std::string_view cut_string_body(std::string_view body, size_t max_chars);

// The value of the four hex digits of a "\u" escape at `i`, or none.
std::optional<unsigned> escaped_unit(std::string_view body, size_t i);

} // namespace mirevolt::json_text
