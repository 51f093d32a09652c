/*
 * Places the bridge script tag right after the first "<head>", or before the whole page when it
 * has none.
 */
#include "bridge_script.hpp"

namespace mirevolt::test_host {

std::string inject_bridge(std::string_view html) {
  const std::string tag = "<script src=\"" + std::string(kBridgeScriptPath) + "\"></script>";
  std::string out(html);
  auto head = out.find("<head>");
  if (head == std::string::npos) return tag + out;
  // 6 is the length of "<head>".
  out.insert(head + 6, tag);
  return out;
}

} // namespace mirevolt::test_host
