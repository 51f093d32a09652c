#pragma once
// A record's JSON form from one field list:
//
//   constexpr auto kHookFields = std::tuple{field("event", &HookInfo::event),
//                                           field("command", &HookInfo::command)};
//   ordered_json to_json(const HookInfo& h) { return fields_to_json(h, kHookFields); }
//
// Written in the list's order; read key by key with strict types. A member of a type of our
// own converts through its `to_json` (writing) and `read_value` (reading), both found by ADL.
#include "base/json.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace mirevolt {

// Marks on a field: a kRequired key must be present when the record is read. Bits from
// kFirstOwnMark up are a record's own (the configuration marks the keys a caller may change).
inline constexpr unsigned kRequired = 1;
inline constexpr unsigned kFirstOwnMark = 2;

template <class R, class M> struct Field {
  const char* key;
  M R::*member;
  unsigned marks = 0;
};

template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member, unsigned marks = 0) {
  return {key, member, marks};
}

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

// One member's JSON value: scalars and texts as they are, an empty optional as null, a vector
// as an array, a JSON value copied, an enum by its `to_string`, any other record by `to_json`.
template <class T> ordered_json json_value(const T& v) {
  if constexpr (std::is_same_v<T, ordered_json>) {
    return v;
  } else if constexpr (std::is_same_v<T, json>) {
    return ordered_json(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                       std::is_convertible_v<const T&, std::string_view>) {
    return ordered_json(v);
  } else if constexpr (std::is_enum_v<T>) {
    return ordered_json(std::string(to_string(v)));
  } else if constexpr (is_optional<T>::value) {
    return v ? json_value(*v) : ordered_json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    ordered_json out = ordered_json::array();
    for (const auto& e : v)
      out.push_back(json_value(e));
    return out;
  } else {
    return to_json(v);
  }
}

// Reads one member; false when the value has another type or is out of range. Nothing is
// changed on failure.
template <class T> bool read_value(const json& v, T& out) {
  if constexpr (std::is_same_v<T, json>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    using L = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(L::max())) return false;
      out = static_cast<T>(n);
      return true;
    }
    if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n < static_cast<int64_t>(L::min())) return false;
      if (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(L::max())) return false;
      out = static_cast<T>(n);
      return true;
    }
    return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return false;
    out = v.get<T>();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read_value(v, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return false;
    T list;
    list.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      if (!read_value(e, item)) return false;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "declare bool read_value(const json&, T&) for this type");
  }
}

// Calls f(key, member pointer) for each field in order.
template <class Fields, class F> void for_each_field(const Fields& fields, F&& f) {
  std::apply([&](const auto&... field) { (f(field.key, field.member), ...); }, fields);
}

template <class R, class Fields>
ordered_json fields_to_json(const R& record, const Fields& fields) {
  ordered_json out = ordered_json::object();
  for_each_field(fields,
                 [&](const char* key, auto member) { out[key] = json_value(record.*member); });
  return out;
}

enum class MissingKey { Keep, Fail };

// Reads every listed key that `obj` has; a missing key leaves its member as it is, or fails
// when it is marked kRequired or with MissingKey::Fail. The error names the first key missing
// or whose value does not fit, and the record is then left partly read.
template <class R, class Fields>
Status read_fields(const json& obj, R& record, const Fields& fields,
                   MissingKey missing = MissingKey::Keep) {
  if (!obj.is_object()) return failure("not an object");
  std::optional<std::string> bad;
  std::apply(
      [&](const auto&... f) {
        auto read = [&](const auto& field) {
          if (bad) return;
          auto it = obj.find(field.key);
          bool ok = it == obj.end() ? missing == MissingKey::Keep && !(field.marks & kRequired)
                                    : read_value(*it, record.*(field.member));
          if (!ok) bad = field.key;
        };
        (read(f), ...);
      },
      fields);
  if (bad) return failure(*bad);
  return {};
}

} // namespace mirevolt
