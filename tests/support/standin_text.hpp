#pragma once
// Small pieces the stand-in's route files share.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace mirevolt::testing {

// The member names of an object in the order written; empty for anything else.
std::vector<std::string> member_names(const nlohmann::ordered_json& v);
// `prefix` and 32 random letters and digits.
std::string random_token(std::string_view prefix);
// "%XY" escapes decoded as bytes; a malformed escape kept as it is.
std::string percent_decode(std::string_view s);

} // namespace mirevolt::testing
