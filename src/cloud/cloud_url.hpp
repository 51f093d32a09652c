#pragma once
// The one builder of cloud URLs: every identifier fills exactly one path segment.
#include "base/result.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirevolt {

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~; "." and ".." (and the empty
// text) are refused with "Invalid identifier: {}".
Result<std::string> encode_path_segment(std::string_view id);

// `base` + `pattern` with each "{}" replaced by the next identifier, encoded.
Result<std::string> build_cloud_url(std::string_view base, std::string_view pattern,
                                    std::initializer_list<std::string_view> ids = {});

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded as the WHATWG URL Standard serialises it: letters, digits
// and *-._ kept, a space as "+", every other byte as %XX; pairs joined by "&", no "?".
std::string form_urlencode(const QueryPairs& pairs);

} // namespace mirevolt
