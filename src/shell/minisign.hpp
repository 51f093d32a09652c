#pragma once
// minisign public keys and signatures, verified with Ed25519 through OpenSSL.
#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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
Result<MinisignKey> parse_minisign_key(std::string_view base64_file);

// A ".minisig" file's four lines.
Result<MinisignSignature> parse_minisign_signature(std::string_view file);

// The key id, the global signature over signature and trusted comment, and the comment
// itself, which must be exactly `expected_comment`.
Status verify_signature_header(const MinisignKey& key, const MinisignSignature& sig,
                               std::string_view expected_comment);

// The signature over the file's bytes.
Status verify_file_signature(const MinisignKey& key, const MinisignSignature& sig,
                             std::string_view bytes);

} // namespace mirevolt::shell
