#pragma once
// application/x-www-form-urlencoded text: login bodies and the query of a callback.
#include <map>
#include <string>
#include <string_view>

namespace mirevolt {

// "+" is a blank, "%XY" a byte; a malformed escape stays as it is.
std::string form_decode(std::string_view s);

// Every key=value pair, decoded, invalid UTF-8 replaced; a key given twice keeps its last value.
// A pair without "=" has the empty value; empty pairs are skipped.
std::map<std::string, std::string> decode_form_query(std::string_view query);

} // namespace mirevolt
