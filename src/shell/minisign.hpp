#pragma once
// minisign public keys and signatures, verified with Ed25519 through OpenSSL.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirevolt::shell {

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false; // "ED": the signature covers the file's BLAKE2b-512
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The key from the base64 text of a public-key file (comment line, key line).
std::variant<MinisignKey, std::string> parse_minisign_key(std::string_view base64_file);

// A ".minisig" file's four lines.
std::variant<MinisignSignature, std::string> parse_minisign_signature(std::string_view file);

// The key id, the global signature over signature and trusted comment, and the comment
// itself, which must be exactly `expected_comment`. None when all hold, else the reason.
std::optional<std::string> verify_signature_header(const MinisignKey& key,
                                                   const MinisignSignature& sig,
                                                   std::string_view expected_comment);

// The signature over the file's bytes; none when it verifies, else the reason.
std::optional<std::string>
verify_file_signature(const MinisignKey& key, const MinisignSignature& sig, std::string_view bytes);

} // namespace mirevolt::shell
