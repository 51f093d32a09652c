#pragma once
// JSON conventions: `json` (sorted keys) for objects built at run time,
// `ordered_json` for records written in declared field order.
#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Values (scalars, arrays and objects) accepted in one document: far above any real file, and
// low enough that the largest accepted input stays within a few hundred MiB in memory, since a
// value takes up to about 20 times the bytes of its text ("[]," held as an empty array).
inline constexpr size_t kJsonMaxValues = 4'000'000;

// Memory the parsed value of one message from the network may take: with the message itself
// (at most 16 MiB) one parse stays under 64 MB, whatever the message's shape.
inline constexpr size_t kJsonNetworkBudget = 40u << 20;

struct JsonParseOptions {
  int max_depth = 128; // deeper nesting is an error, never a stack overflow
  size_t max_values = kJsonMaxValues;
  bool reject_duplicates = false; // a key given twice in one object is an error
  // Bytes the value may take in memory, counted as it is built (0: no bound beyond the
  // values). The count errs high: it includes container slack and allocator overhead.
  size_t max_bytes = 0;
};

// The options for text we take from outside as a whole record: duplicates refused.
inline constexpr JsonParseOptions kStrictJson{.max_depth = 128, .reject_duplicates = true};
// A message or answer from the network: its value's memory is bounded.
inline constexpr JsonParseOptions kNetworkJson{.max_depth = 128, .max_bytes = kJsonNetworkBudget};
inline constexpr JsonParseOptions kStrictNetworkJson{
    .max_depth = 128, .reject_duplicates = true, .max_bytes = kJsonNetworkBudget};

// Parses exactly one JSON value (whitespace around it allowed); the parser's text on failure.
Result<json> parse_json(std::string_view text, JsonParseOptions options = {});
Result<ordered_json> parse_ordered_json(std::string_view text, JsonParseOptions options = {});

// Serialises without ever throwing: invalid UTF-8 is replaced.
std::string dump_json(const json& value, int indent = -1);
std::string dump_json(const ordered_json& value, int indent = -1);

// Nesting depth of a value already in memory (a scalar has depth 0).
int json_depth(const json& value, int stop_at = 1 << 30);

} // namespace mirevolt
