/*
 * Turns a remote viewer's JSON text into terminal input or a resize. The message may be an object
 * with named fields (`type`, `data`, `rows`, `cols`) or an array led by the type string. Input
 * data must be base64 text, and rows and columns must be integers from 0 to 65535. Every refusal
 * is a failure whose text names the field or value and what was expected.
 */
#include "remote/client_message.hpp"

#include "base/base64.hpp"
#include "base/json.hpp"

namespace mirevolt {
namespace {

Failure fail(std::string why) {
  return failure(std::move(why));
}

std::optional<uint16_t> as_u16(const json& v) {
  // Floating-point values are refused, even whole ones such as 24.0.
  if (!v.is_number_unsigned() && !v.is_number_integer()) return std::nullopt;
  // Negative integers are refused here, before the unsigned read.
  if (v.is_number_integer() && v.get<int64_t>() < 0) return std::nullopt;
  uint64_t n = v.get<uint64_t>();
  // Values above 65535 are refused. For example, 70000 fails.
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// Names a value's JSON kind for error texts, quoting numbers and strings.
std::string describe(const json& v) {
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number()) return "integer `" + v.dump() + "`";
  if (v.is_string()) return "string " + dump_json(v);
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  return v.is_null() ? "null" : v.is_array() ? "sequence" : "map";
}

Result<RemoteClientMessage> input(const json& data) {
  if (!data.is_string()) return fail("invalid type: " + describe(data) + ", expected a string");
  auto decoded = base64_decode(data.get<std::string>());
  // A decoding failure passes on the decoder's own text.
  if (!decoded) return fail(std::move(decoded).error());
  return RemoteClientMessage{TerminalInput{std::move(*decoded)}};
}

Result<RemoteClientMessage> resize(const json& rows, const json& cols) {
  // Rows are checked first, so when both are bad, the error names rows.
  for (const json* v : {&rows, &cols})
    if (!as_u16(*v)) return fail("invalid value: " + describe(*v) + ", expected u16");
  return RemoteClientMessage{TerminalResize{*as_u16(rows), *as_u16(cols)}};
}

Result<RemoteClientMessage> unknown(const std::string& type) {
  return fail("unknown variant `" + type + "`, expected `input` or `resize`");
}

Result<RemoteClientMessage> from_array(const json& a) {
  // An empty array, or one whose first element is not a string, is refused.
  if (a.empty() || !a[0].is_string()) return fail("invalid type: expected the type string first");
  std::string type = a[0].get<std::string>();
  // `want` counts the type string as well. For example, ["resize", 24, 80] has size 3.
  size_t want = type == "input" ? 2 : type == "resize" ? 3 : 0;
  if (!want) return unknown(type);
  // The error counts values without the type. For example, ["resize", 24] reports "invalid length
  // 1, expected 2 values for `resize`".
  if (a.size() != want)
    return fail("invalid length " + std::to_string(a.size() - 1) + ", expected " +
                std::to_string(want - 1) + " values for `" + type + "`");
  return type == "input" ? input(a[1]) : resize(a[1], a[2]);
}

Result<RemoteClientMessage> from_object(const json& o) {
  auto type = o.find("type");
  if (type == o.end()) return fail("missing field `type`");
  if (!type->is_string())
    return fail("invalid type: " + describe(*type) + ", expected `input` or `resize`");
  std::string t = type->get<std::string>();
  // Returns null for an absent key. Keys other than those looked up are ignored.
  auto field = [&](const char* key) -> const json* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  if (t == "input") {
    const json* data = field("data");
    if (!data) return fail("missing field `data`");
    return input(*data);
  }
  if (t == "resize") {
    const json* rows = field("rows");
    const json* cols = field("cols");
    if (!rows) return fail("missing field `rows`");
    if (!cols) return fail("missing field `cols`");
    return resize(*rows, *cols);
  }
  return unknown(t);
}

} // namespace

Result<RemoteClientMessage> read_client_message(std::string_view text) {
  // A repeated key is refused by the parser, whichever key it is.
  auto parsed = parse_json(text, {.max_depth = 32, .reject_duplicates = true});
  if (!parsed) return fail(parsed.error());
  if (parsed->is_object()) return from_object(*parsed);
  if (parsed->is_array()) return from_array(*parsed);
  // A top-level string, number, boolean or null is refused.
  return fail("invalid type: " + describe(*parsed) + ", expected a terminal message");
}

} // namespace mirevolt
