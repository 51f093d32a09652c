/*
 * Percent-encodes text for two places. In a path segment the unreserved set stays and the empty
 * text, "." and ".." are refused, so one identifier can never split or climb a path. In a form
 * body or query "*-._" stay and a space becomes "+". Bytes are read as unsigned, so each byte of a
 * multi-byte UTF-8 character is escaped on its own.
 */
#include "cloud/cloud_url.hpp"

namespace mirevolt {
namespace {
constexpr char kHex[] = "0123456789ABCDEF";

bool ascii_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  // High nibble first, uppercase: byte 0x2F gives "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void append_form_component(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      append_escaped(out, c);
  }
}
} // namespace

Result<std::string> encode_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..")
    return failure("Invalid identifier: " + std::string(id));
  std::string out;
  out.reserve(id.size() * 3);
  for (unsigned char c : id) {
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      append_escaped(out, c);
  }
  return out;
}

Result<std::string> build_cloud_url(std::string_view base, std::string_view pattern,
                                    std::initializer_list<std::string_view> ids) {
  std::string out(base);
  auto next = ids.begin();
  size_t pos = 0;
  while (pos < pattern.size()) {
    size_t hole = pattern.find("{}", pos);
    // With no hole left, npos as the count appends the rest of the pattern.
    out.append(pattern.substr(pos, hole == std::string_view::npos ? hole : hole - pos));
    if (hole == std::string_view::npos) break;
    if (next == ids.end()) return failure("missing identifier");
    auto segment = encode_path_segment(*next++);
    if (!segment) return segment;
    out += *segment;
    // Extra identifiers beyond the last hole are never read; a bad segment returns its failure
    // before the URL is finished.
    pos = hole + 2;
  }
  return out;
}

std::string form_urlencode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_component(out, key);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

} // namespace mirevolt
