#pragma once
#include <cstddef>
#include <string>

namespace mirevolt {

// The tray icon's tooltip for the number of running terminals.
std::string tray_tooltip_text(size_t terminals);

} // namespace mirevolt
