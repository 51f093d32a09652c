#include "cloud/cloud_url.hpp"

namespace mirevolt {

Result<std::string> encode_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..")
    return failure("Invalid identifier: " + std::string(id));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size() * 3);
  for (unsigned char c : id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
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
    out.append(pattern.substr(pos, hole == std::string_view::npos ? hole : hole - pos));
    if (hole == std::string_view::npos) break;
    if (next == ids.end()) return failure("missing identifier");
    auto segment = encode_path_segment(*next++);
    if (!segment) return segment;
    out += *segment;
    pos = hole + 2;
  }
  return out;
}

} // namespace mirevolt
