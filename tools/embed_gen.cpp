// Build-time tool: brotli-compresses the front-end files into a C++ table.
// Usage: embed_gen OUTPUT.cpp URLPATH=FILE... [--overlay=DIR...]
// Every file under an overlay folder is embedded under its path in that folder, in place of a
// file of the same path given before it (the bundled page over its sources).
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOverlay = "--overlay=";

// URL path -> file, in the order given; an overlay's files replace same-named ones in place.
bool add_overlay(const fs::path& dir, std::vector<std::pair<std::string, std::string>>& files) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) found.push_back(it->path());
  if (ec) {
    std::cerr << "embed_gen: cannot list " << dir << ": " << ec.message() << "\n";
    return false;
  }
  std::sort(found.begin(), found.end());
  for (const auto& p : found) {
    std::string url = fs::relative(p, dir).generic_string();
    auto same =
        std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == url; });
    if (same != files.end())
      same->second = p.string();
    else
      files.emplace_back(url, p.string());
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: embed_gen OUTPUT.cpp URLPATH=FILE... [--overlay=DIR...]\n";
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with(kOverlay)) {
      if (!add_overlay(arg.substr(kOverlay.size()), files)) return 1;
      continue;
    }
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "embed_gen: bad argument " << arg << "\n";
      return 2;
    }
    files.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  std::ostringstream out;
  out << "// Generated at build time from frontend/. Do not edit.\n"
         "#include \"embed/embedded_files.hpp\"\n\nnamespace mirevolt::embedded_data {\n";
  std::vector<std::pair<std::string, size_t>> entries;
  for (const auto& [url, file] : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "embed_gen: cannot read " << file << "\n";
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), {});
    size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    if (cap == 0) cap = data.size() + 1024;
    std::string packed(cap, '\0');
    size_t packed_size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                               &packed_size, reinterpret_cast<uint8_t*>(packed.data()))) {
      std::cerr << "embed_gen: compression failed for " << file << "\n";
      return 1;
    }
    out << "static const unsigned char f" << entries.size() << "[] = {";
    for (size_t k = 0; k < packed_size; ++k) {
      if (k % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[k])) << ",";
    }
    out << "0};\n";
    entries.emplace_back(url, data.size());
    (void)packed_size;
    out << "static const size_t f" << entries.size() - 1 << "_packed = " << packed_size << ";\n";
  }
  out << "\nconst PackedFile kFiles[] = {\n";
  for (size_t k = 0; k < entries.size(); ++k)
    out << "  {\"" << entries[k].first << "\", f" << k << ", f" << k << "_packed, "
        << entries[k].second << "},\n";
  out << "};\nconst size_t kFileCount = " << entries.size()
      << ";\n} // namespace mirevolt::embedded_data\n";

  std::string text = out.str();
  std::ifstream existing(argv[1], std::ios::binary);
  std::string old((std::istreambuf_iterator<char>(existing)), {});
  if (old == text) return 0; // unchanged: keep the timestamp, no rebuild
  std::ofstream(argv[1], std::ios::binary) << text;
  return 0;
}
