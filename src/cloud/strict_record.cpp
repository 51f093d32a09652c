#include "cloud/strict_record.hpp"

#include "base/json.hpp"
#include "base/printable_text.hpp"

#include <algorithm>
#include <limits>

namespace mirevolt {
namespace {

// Visible ASCII and the space: what a header carries, without the tab it would also allow.
bool token_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// nlohmann's messages end with "; last read: '...'", an excerpt of the input.
std::string without_excerpt(std::string message) {
  if (auto p = message.find("; last read:"); p != std::string::npos) message.resize(p);
  return message;
}

Status take(const json& v, const FieldSpec& f, FieldValue& out) {
  if (v.is_null()) {
    if (f.required) return failure("missing field `" + std::string(f.name) + "`");
    return {};
  }
  switch (f.kind) {
  case FieldKind::Text:
  case FieldKind::Token:
  case FieldKind::Label:
  case FieldKind::Id: {
    if (!v.is_string())
      return failure("invalid type for `" + std::string(f.name) + "`, expected a string");
    const std::string& text = v.get_ref<const std::string&>();
    if (f.kind == FieldKind::Token && !token_text(text))
      return failure("invalid value for `" + std::string(f.name) +
                     "`: a token may not contain line breaks or other control characters");
    if (f.kind == FieldKind::Id && (text.size() > kLabelMax || printable_text(text) != text))
      return failure("invalid value for `" + std::string(f.name) +
                     "`: an identifier must be at most " + std::to_string(kLabelMax) +
                     " bytes of printable text");
    out = f.kind == FieldKind::Label ? printable_text(text, kLabelMax) : text;
    return {};
  }
  case FieldKind::Bool:
    if (!v.is_boolean())
      return failure("invalid type for `" + std::string(f.name) + "`, expected a boolean");
    out = v.get<bool>();
    return {};
  case FieldKind::Record:
    if (!v.is_object() && !v.is_array())
      return failure("invalid type for `" + std::string(f.name) +
                     "`, expected an object or an array");
    out = v;
    return {};
  case FieldKind::Int64:
    break;
  }
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return failure("invalid value for `" + std::string(f.name) + "`, expected a 64-bit integer");
}

} // namespace

Result<std::vector<FieldValue>> read_strict_record(std::string_view body,
                                                   std::span<const FieldSpec> fields) {
  auto parsed = parse_json(body, kStrictNetworkJson);
  // A duplicate key is quoted: cut and cleaned like every cloud text.
  if (!parsed) return failure(printable_text(without_excerpt(parsed.error())));
  return read_strict_fields(*parsed, fields);
}

Result<std::vector<FieldValue>> read_strict_fields(const json& v,
                                                   std::span<const FieldSpec> fields) {
  std::vector<FieldValue> out(fields.size());
  if (v.is_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      auto it = v.find(std::string(fields[i].name));
      if (Status taken = take(it == v.end() ? json(nullptr) : *it, fields[i], out[i]); !taken)
        return failure(std::move(taken).error());
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() != fields.size())
      return failure("invalid length " + std::to_string(v.size()) + ", expected " +
                     std::to_string(fields.size()) + " elements");
    for (size_t i = 0; i < fields.size(); ++i)
      if (Status taken = take(v[i], fields[i], out[i]); !taken)
        return failure(std::move(taken).error());
    return out;
  }
  return failure("expected an object or an array");
}

std::optional<std::string> text_field(const FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}
std::optional<int64_t> int_field(const FieldValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}
std::optional<bool> bool_field(const FieldValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}
const json* record_field(const FieldValue& v) {
  return std::get_if<json>(&v);
}

Result<AccessTokenResponse> read_access_token_response(std::string_view body) {
  static constexpr FieldSpec kFields[] = {{"accessToken", FieldKind::Token, true},
                                          {"expiresIn", FieldKind::Int64, false}};
  auto record = read_strict_record(body, kFields);
  if (!record) return failure(record.error());
  AccessTokenResponse r;
  r.accessToken = std::get<std::string>((*record)[0]);
  if (auto* s = std::get_if<int64_t>(&(*record)[1])) r.expiresIn = *s;
  return r;
}

int64_t expiry_after(int64_t now_ms, int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ms = 0, at = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) ms = seconds < 0 ? kMin : kMax;
  if (__builtin_add_overflow(now_ms, ms, &at)) at = ms < 0 ? kMin : kMax;
  return at;
}

} // namespace mirevolt
