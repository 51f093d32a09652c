#pragma once
// A terminal viewer's frame: {"type":"input","data":base64} or {"type":"resize","rows","cols"},
// or the array forms ["input",data] and ["resize",rows,cols]. Read strictly.
#include "base/result.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirevolt {

struct TerminalInput {
  std::string bytes; // decoded
};
struct TerminalResize {
  uint16_t rows = 0;
  uint16_t cols = 0;
};
using RemoteClientMessage = std::variant<TerminalInput, TerminalResize>;

// The error is the reader's or the base64 decoder's description.
Result<RemoteClientMessage> read_client_message(std::string_view text);

} // namespace mirevolt
