#include "shell/bridge_script.hpp"

#include "embed/embedded_files.hpp"

namespace mirevolt::shell {

// Shipped with the front end, so the file the front-end tests load is the one installed.
std::string_view bridge_script() {
  static const std::string_view script = [] {
    auto file = find_embedded_file(kBridgeInstallerPath);
    return file ? file->bytes : std::string_view();
  }();
  return script;
}

} // namespace mirevolt::shell
