/*
 * Parses minisign key and signature files and checks them with OpenSSL's Ed25519. The key arrives
 * as base64 of the whole key file, whose second line is again base64 of algorithm, key id and key.
 * A signature file yields signature, trusted comment and global signature. verify_signature_header
 * checks the key id, the global signature over signature plus comment, and the comment's exact
 * text. verify_file_signature checks the file bytes, first hashing them with BLAKE2b-512 when the
 * signature is marked prehashed.
 */
#include "shell/minisign.hpp"

#include "base/base64.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace mirevolt::shell {

namespace {

// Splits on '\n' and drops one trailing '\r' per line; a final newline adds no empty line, so
// "a\nb\n" gives two lines while "a\n\nb" gives three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_verify(const MinisignKey& key, const unsigned char* sig, std::string_view message) {
  // The key object is built from the 32 raw key bytes; a null result counts as a failed check
  // rather than an error.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so every digest argument is null and the whole message goes
  // through one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig, 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

} // namespace

Result<MinisignKey> parse_minisign_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return failure("The update public key is not valid base64: " + file.error());
  auto lines = lines_of(*file);
  // Exactly two lines: a trailing newline is accepted, but any extra line is refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return failure("The update public key is not a minisign public key file");
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which are the offsets the copies
  // below use.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return failure("The update public key is not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return failure("The update signature is not a minisign signature file");
  auto raw = base64_decode(lines[1]);
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return failure("The update signature line is malformed");
  MinisignSignature sig;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return failure("The update signature uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Everything after the prefix is kept, spaces included, because the global signature covers
  // exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return failure("The update signature's global signature is malformed");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status verify_signature_header(const MinisignKey& key, const MinisignSignature& sig,
                               std::string_view expected_comment) {
  if (sig.key_id != key.id) return failure("The update was signed with another key");
  // The global signature covers the 64 signature bytes followed by the comment, so neither can be
  // replaced without this check failing.
  std::string signed_text(reinterpret_cast<const char*>(sig.signature.data()), 64);
  signed_text += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), signed_text))
    return failure("The update signature's trusted comment does not verify");
  // The comment is compared only after it verifies, so the error text quotes a comment that was
  // signed with this key.
  if (sig.trusted_comment != expected_comment)
    return failure("The update signature is for \"" + sig.trusted_comment + "\", not \"" +
                   std::string(expected_comment) + "\"");
  return {};
}

Status verify_file_signature(const MinisignKey& key, const MinisignSignature& sig,
                             std::string_view bytes) {
  if (sig.key_id != key.id) return failure("The update was signed with another key");
  std::string digest;
  if (sig.prehashed) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_blake2b512(), nullptr) != 1)
      return failure("Cannot hash the update");
    digest.assign(reinterpret_cast<const char*>(out), len);
    // bytes now views digest, which lives to the end of the function.
    bytes = digest;
  }
  if (!ed25519_verify(key, sig.signature.data(), bytes))
    return failure("The update's signature does not verify");
  return {};
}

} // namespace mirevolt::shell
