/*
 * Serves front-end files embedded as brotli-compressed blobs in embedded_data::kFiles.
 * find_embedded_file matches the path by linear search and decompresses a file on its first
 * request into that index's slot. The slot's once_flag makes concurrent first requests decode only
 * once, and the returned views point into slots that live for the whole process. mime_type_for
 * picks the type by extension.
 */
#include "embed/embedded_files.hpp"

#include <brotli/decode.h>

#include <memory>
#include <mutex>

namespace mirevolt {

namespace {

struct Decoded {
  std::once_flag once;
  std::string bytes;
};

Decoded* decoded_slots() {
  static std::unique_ptr<Decoded[]> slots(
      new Decoded[embedded_data::kFileCount ? embedded_data::kFileCount : 1]);
  return slots.get();
}

std::string_view ends(std::string_view s, size_t n) {
  return s.size() >= n ? s.substr(s.size() - n) : "";
}

} // namespace

std::string_view mime_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // The extension is whatever follows the last dot and is matched case-sensitively: "a.PNG" and
  // "a.b/c" both fall through to application/octet-stream.
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "txt" || ext == "md") return "text/plain";
  (void)ends;
  return "application/octet-stream";
}

std::optional<EmbeddedFile> find_embedded_file(std::string_view path) {
  // All leading slashes are removed, so "", "/" and "//" all become index.html.
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (size_t i = 0; i < embedded_data::kFileCount; ++i) {
    const auto& f = embedded_data::kFiles[i];
    if (path != f.path) continue;
    Decoded& slot = decoded_slots()[i];
    std::call_once(slot.once, [&] {
      // The buffer is sized to the recorded size. If decoding fails, slot.bytes stays empty, and
      // because call_once has completed, later lookups return those empty bytes without decoding
      // again.
      std::string out(f.size, '\0');
      size_t out_size = f.size;
      if (BrotliDecoderDecompress(f.packed_size, f.packed, &out_size,
                                  reinterpret_cast<uint8_t*>(out.data())) ==
          BROTLI_DECODER_RESULT_SUCCESS) {
        out.resize(out_size);
        slot.bytes = std::move(out);
      }
    });
    return EmbeddedFile{f.path, mime_type_for(f.path), slot.bytes};
  }
  return std::nullopt;
}

std::vector<std::string_view> embedded_file_paths() {
  std::vector<std::string_view> out;
  // Paths are listed in table order.
  for (size_t i = 0; i < embedded_data::kFileCount; ++i)
    out.push_back(embedded_data::kFiles[i].path);
  return out;
}

} // namespace mirevolt
