#include "app/tray_tooltip.hpp"

namespace mirevolt {

std::string tray_tooltip_text(size_t terminals) {
  if (terminals == 0) return "Mirevolt -- no agents running";
  return "Mirevolt -- " + std::to_string(terminals) + " agent" + (terminals == 1 ? "" : "s") +
         " running";
}

} // namespace mirevolt
