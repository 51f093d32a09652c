// Build-time tool: brotli-compresses the front-end files into a C++ table.
// Usage: embed_gen OUTPUT.cpp URLPATH=FILE...
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: embed_gen OUTPUT.cpp URLPATH=FILE...\n";
    return 2;
  }
  std::ostringstream out;
  out << "// Generated at build time from frontend/. Do not edit.\n"
         "#include \"embed/embedded_files.hpp\"\n\nnamespace mirevolt::embedded_data {\n";
  std::vector<std::pair<std::string, size_t>> entries;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "embed_gen: bad argument " << arg << "\n";
      return 2;
    }
    std::string url = arg.substr(0, eq), file = arg.substr(eq + 1);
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
