/*
 * Produces minisign public keys and signature files from OpenSSL Ed25519 calls, so tests can make
 * valid signatures and deliberately wrong ones. The constructor generates a new key pair.
 * public_key() and sign() both embed the key id given at construction, so signers with different
 * ids stand for different keys. sign() makes two signatures: one over the payload, or over its
 * BLAKE2b-512 digest, and a second over that signature followed by the comment.
 */
#pragma once
// A minisign signer made of OpenSSL calls, for crafting good and broken update signatures.
#include "base/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirevolt::testing {

class UpdateSigner {
public:
  // The key id is written into the public key and into every signature exactly as given, so it
  // must be eight bytes.
  explicit UpdateSigner(std::string_view key_id = "\x01\x02\x03\x04\x05\x06\x07\x08")
      : id_(key_id) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
      throw std::runtime_error("ed25519 keygen failed");
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }

  // The base64 text of the two-line public-key file.
  std::string public_key() const {
    std::array<unsigned char, 32> raw{};
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len);
    // The key line is the two-byte algorithm tag, the key id and the 32 raw key bytes,
    // base64-encoded. The whole two-line file is then base64-encoded again.
    std::string line = "Ed" + id_ + std::string(reinterpret_cast<char*>(raw.data()), len);
    return base64_encode("untrusted comment: minisign public key\n" + base64_encode(line) + "\n");
  }

  std::string sign_raw(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 takes no digest, so the digest argument is null and EVP_DigestSign signs the whole
    // message in one call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  // A ".minisig" file over `bytes`; "ED" signs the BLAKE2b-512 of the bytes, "Ed" the bytes.
  std::string sign(std::string_view bytes, std::string_view comment, bool prehashed = true) const {
    std::string message(bytes);
    if (prehashed) {
      unsigned char out[64];
      unsigned int n = 0;
      // In prehashed mode the message becomes the 64-byte BLAKE2b-512 digest of the payload.
      EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(out), n);
    }
    std::string sig = sign_raw(message);
    // The second signature covers the first signature's bytes followed by the comment, so changing
    // either the signature or the comment breaks header verification.
    std::string global = sign_raw(sig + std::string(comment));
    return "untrusted comment: signature\n" +
           base64_encode(std::string(prehashed ? "ED" : "Ed") + id_ + sig) +
           "\ntrusted comment: " + std::string(comment) + "\n" + base64_encode(global) + "\n";
  }

private:
  std::string id_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

} // namespace mirevolt::testing
