#include "remote/clipboard.hpp"

namespace mirevolt {

Result<std::string> clipboard_get_text() {
  return failure(kClipboardUnsupported);
}

Status clipboard_set_text(std::string) {
  return failure(kClipboardUnsupported);
}

} // namespace mirevolt
