#pragma once
// application/x-www-form-urlencoded text: login bodies and the query of a callback.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevolt {

// Every key=value pair in order, decoded as bytes ("+" a blank, "%XY" a byte, a malformed
// escape kept as it is). A pair without "=" has the empty value;
// empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view text);

// Every key=value pair, decoded, invalid UTF-8 replaced; a key given twice keeps its last value.
std::map<std::string, std::string> decode_form_query(std::string_view query);

} // namespace mirevolt
