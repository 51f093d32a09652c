#pragma once
// The front end, embedded in the program at build time (brotli-compressed, decoded on first use).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

namespace embedded_data {
struct PackedFile {
  const char* path; // URL path without the leading slash: "index.html", "app/init.js"
  const unsigned char* packed;
  size_t packed_size;
  size_t size;
};
extern const PackedFile kFiles[];
extern const size_t kFileCount;
} // namespace embedded_data

struct EmbeddedFile {
  std::string_view path;
  std::string_view mime;
  std::string_view bytes; // decompressed; lives until the process ends
};

// Looks a file up by URL path ("/" and "" mean "index.html"; a leading "/" is ignored).
std::optional<EmbeddedFile> find_embedded_file(std::string_view path);
std::vector<std::string_view> embedded_file_paths();

// MIME type by extension; ES modules need "text/javascript".
std::string_view mime_type_for(std::string_view path);

} // namespace mirevolt
