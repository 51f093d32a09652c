/*
 * Encodes bytes as base64, padded in the standard alphabet and unpadded in the URL-safe one, and
 * decodes them back. Each decoder first checks every symbol against a 256-entry reverse table
 * built at compile time. A shared bit-accumulating decoder then turns the symbols into bytes and
 * refuses nonzero leftover bits.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace mirevolt {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> make_table(const char* alphabet) {
  // Each byte outside the alphabet maps to -1, which the decoders test to refuse foreign symbols.
  std::array<int8_t, 256> t{};
  for (auto& v : t)
    v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  // Sized once and filled by index: terminal output is encoded chunk by chunk on a hot path.
  size_t full = in.size() / 3, rest = in.size() % 3;
  // Four symbols per full three bytes, then four for a padded tail or rest + 1 unpadded: 5 bytes
  // give 8 padded or 7 unpadded.
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  char* dst = out.data();
  for (size_t k = 0; k < full; ++k, src += 3, dst += 4) {
    uint32_t n = (uint32_t(src[0]) << 16) | (uint32_t(src[1]) << 8) | src[2];
    dst[0] = alphabet[(n >> 18) & 63];
    dst[1] = alphabet[(n >> 12) & 63];
    dst[2] = alphabet[(n >> 6) & 63];
    dst[3] = alphabet[n & 63];
  }
  if (rest == 1) {
    uint32_t n = uint32_t(src[0]) << 16;
    dst[0] = alphabet[(n >> 18) & 63];
    dst[1] = alphabet[(n >> 12) & 63];
    if (pad) dst[2] = dst[3] = '=';
  } else if (rest == 2) {
    uint32_t n = (uint32_t(src[0]) << 16) | (uint32_t(src[1]) << 8);
    dst[0] = alphabet[(n >> 18) & 63];
    dst[1] = alphabet[(n >> 12) & 63];
    dst[2] = alphabet[(n >> 6) & 63];
    if (pad) dst[3] = '=';
  }
  return out;
}

// Decodes `symbols` (no padding) and checks that unused trailing bits are zero.
bool decode_symbols(std::string_view symbols, const std::array<int8_t, 256>& table,
                    std::string& out, size_t& bad_last_offset) {
  out.clear();
  out.reserve(symbols.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : symbols) {
    // Callers have already checked every symbol, so each table value is 0..63. Only the low bits +
    // 8 bits of acc matter, so losing high bits off the 32-bit word does no harm.
    acc = (acc << 6) | static_cast<uint32_t>(table[static_cast<uint8_t>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Two symbols give 12 bits: one byte out and 4 bits left, which must all be zero, or else the
  // last symbol is blamed.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    bad_last_offset = symbols.size() - 1;
    return false;
  }
  return true;
}

} // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStd, true);
}
std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, kUrl, false);
}

Result<std::string> base64_decode(std::string_view text) {
  size_t first_pad = text.find('=');
  size_t symbols = first_pad == std::string_view::npos ? text.size() : first_pad;
  for (size_t i = 0; i < symbols; ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (kStdTable[c] < 0) {
      return failure("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
    }
  }
  for (size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=') {
      // A symbol after padding: the padding itself is the misplaced byte.
      return failure("Invalid symbol 61, offset " + std::to_string(first_pad) + ".");
    }
  }
  // A remainder of 1 leaves 6 bits, too few for a byte, so no valid encoding has it.
  if (symbols % 4 == 1) {
    return failure("Invalid input length: " + std::to_string(text.size()));
  }
  size_t pads = text.size() - symbols;
  // Padding must complete the last group of four: 6 symbols need two '=', 7 need one, and a
  // multiple of 4 needs none.
  size_t want = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
  if (pads != want) {
    return failure("Invalid padding");
  }
  std::string out;
  size_t bad = 0;
  if (!decode_symbols(text.substr(0, symbols), kStdTable, out, bad)) {
    return failure("Invalid last symbol " + std::to_string(static_cast<uint8_t>(text[bad])) +
                   ", offset " + std::to_string(bad) + ".");
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  for (char c : text)
    if (kUrlTable[static_cast<uint8_t>(c)] < 0) return std::nullopt;
  // '=' is not in the URL table, so padding already fails above and only the length rule is left.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  size_t bad = 0;
  if (!decode_symbols(text, kUrlTable, out, bad)) return std::nullopt;
  return out;
}

} // namespace mirevolt
