/*
 * Walks JSON text by index without building any values. string_end, value_end and skip_ws find
 * where each token ends, and each_item uses them to step through a container's members. member,
 * elements and string_body hand back slices of the input. cut_string_body shortens a string body
 * without splitting a UTF-8 sequence or an escape, using escape_length and escaped_unit to size
 * each escape.
 */
#include "base/json_text.hpp"

namespace mirevolt::json_text {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && is_ws(t[i]))
    ++i;
  return i;
}

// `t[i]` opens a string: the index after its closing quote.
size_t string_end(std::string_view t, size_t i) {
  // A backslash skips the byte after it, so an escaped quote never ends the string.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return npos;
}

// The index after the value that starts at `i`.
size_t value_end(std::string_view t, size_t i) {
  if (i >= t.size()) return npos;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        if (i == npos) return npos;
        // string_end gives the index after the closing quote; stepping back one lets the loop's
        // increment land exactly there.
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return npos;
  }
  // A scalar runs up to whitespace, a comma or a closer; an empty run, as after a trailing comma,
  // gives npos.
  size_t j = i;
  while (j < t.size() && !is_ws(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']')
    ++j;
  return j == i ? npos : j;
}

std::string_view trimmed(std::string_view t) {
  size_t b = skip_ws(t, 0);
  size_t e = t.size();
  while (e > b && is_ws(t[e - 1]))
    --e;
  return t.substr(b, e - b);
}

// Calls `fn(name, value)` for each member of an object (name empty for arrays) until it
// answers true; false when the text is not a container of that kind.
template <class Fn> bool each_item(std::string_view text, char open, char close, Fn&& fn) {
  std::string_view t = trimmed(text);
  if (t.empty() || t.front() != open) return false;
  size_t i = skip_ws(t, 1);
  if (i < t.size() && t[i] == close) return true;
  while (i < t.size()) {
    std::string_view name;
    if (open == '{') {
      if (t[i] != '"') return false;
      size_t name_end = string_end(t, i);
      if (name_end == npos) return false;
      // The name is taken between its quotes with escapes as written, so member matches only the
      // same spelling.
      name = t.substr(i + 1, name_end - i - 2);
      i = skip_ws(t, name_end);
      if (i >= t.size() || t[i] != ':') return false;
      i = skip_ws(t, i + 1);
    }
    size_t end = value_end(t, i);
    if (end == npos) return false;
    if (fn(name, t.substr(i, end - i))) return true;
    i = skip_ws(t, end);
    // Without a comma the container must close right here; anything else makes the whole walk
    // fail.
    if (i >= t.size() || t[i] != ',') return i < t.size() && t[i] == close;
    i = skip_ws(t, i + 1);
  }
  return false;
}

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  // A continuation byte or an invalid lead byte is stepped over as a single byte.
  return 1;
}


// Bytes of the escape at `i` (a backslash), a surrogate pair taken whole.
size_t escape_length(std::string_view body, size_t i) {
  auto unit = escaped_unit(body, i);
  if (!unit) return 2;
  if (*unit >= 0xD800 && *unit <= 0xDBFF) {
    auto low = escaped_unit(body, i + 6);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) return 12;
  }
  return 6;
}

} // namespace

std::optional<unsigned> escaped_unit(std::string_view body, size_t i) {
  if (i + 6 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = body[k];
    unsigned d = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : 16;
    // Any non-hex digit maps to 16 and makes the escape invalid.
    if (d == 16) return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

std::optional<std::string_view> member(std::string_view object, std::string_view name) {
  std::optional<std::string_view> found;
  each_item(object, '{', '}', [&](std::string_view n, std::string_view v) {
    if (n != name) return false;
    found = v;
    return true;
  });
  return found;
}

std::vector<std::string_view> elements(std::string_view array) {
  std::vector<std::string_view> out;
  bool ok = each_item(array, '[', ']', [&](std::string_view, std::string_view v) {
    out.push_back(v);
    return false;
  });
  // A malformed array yields no elements, rather than the ones read before the error.
  if (!ok) out.clear();
  return out;
}

std::optional<std::string_view> string_body(std::string_view value) {
  std::string_view t = trimmed(value);
  // Requiring the first string to end at the last byte refuses text such as "a" "b".
  if (t.size() < 2 || t.front() != '"' || string_end(t, 0) != t.size()) return std::nullopt;
  return t.substr(1, t.size() - 2);
}

std::string_view cut_string_body(std::string_view body, size_t max_chars) {
  size_t i = 0;
  size_t chars = 0;
  while (i < body.size()) {
    size_t bytes =
        body[i] == '\\' ? escape_length(body, i) : utf8_length(static_cast<unsigned char>(body[i]));
    // An escape counts every character it is written with.
    size_t count = body[i] == '\\' ? bytes : 1;
    if (i + bytes > body.size() || chars + count > max_chars) break;
    i += bytes;
    chars += count;
  }
  return body.substr(0, i);
}

} // namespace mirevolt::json_text
