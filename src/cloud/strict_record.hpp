#pragma once
// A strict reader for the small records the cloud service answers: an object (other members
// ignored) or an array of the values in field order; duplicates, trailing text, fractions and
// exponents refused; null counts as absent. Its errors name the fault and where, never the
// text that was read (that can be a token), and are cut and made printable like every cloud
// text.
#include "base/json.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirevolt {

// Record: a nested record, handed back as its JSON value for read_strict_fields. Token: text
// that goes into a request header later, so a line break, a tab or other control character in
// it is refused here, before anything caches it. Label: a text the window shows and the
// configuration keeps (a name, an e-mail address): cut to kLabelMax bytes and made printable.
// Id: an identifier that names something to the cloud, so it is refused rather than changed
// unless it is printable and at most kLabelMax bytes.
enum class FieldKind { Text, Token, Label, Id, Int64, Bool, Record };

inline constexpr size_t kLabelMax = 256;

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool required;
};

using FieldValue = std::variant<std::monostate, std::string, int64_t, bool, json>;

Result<std::vector<FieldValue>> read_strict_record(std::string_view body,
                                                   std::span<const FieldSpec> fields);
// The same rules over a value already parsed strictly (a nested record).
Result<std::vector<FieldValue>> read_strict_fields(const json& value,
                                                   std::span<const FieldSpec> fields);

// Typed access to a field read above; none when it was absent.
std::optional<std::string> text_field(const FieldValue& v);
std::optional<int64_t> int_field(const FieldValue& v);
std::optional<bool> bool_field(const FieldValue& v);
const json* record_field(const FieldValue& v);

struct AccessTokenResponse {
  std::string accessToken;
  std::optional<int64_t> expiresIn;
};
Result<AccessTokenResponse> read_access_token_response(std::string_view body);

// now + seconds x 1000, saturating at the int64 limits instead of wrapping.
int64_t expiry_after(int64_t now_ms, int64_t seconds);

} // namespace mirevolt
