#pragma once
#include <string_view>

namespace mirevolt {

// Directory names that workspace walks never enter (dependency and build trees, git data).
bool is_skipped_dir(std::string_view name);

} // namespace mirevolt
