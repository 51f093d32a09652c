#pragma once
// A throw-away PKI for TLS tests, made with OpenSSL's X509 API: a CA the product is told to
// trust, P-256 leaves for localhost and for another name, and a localhost leaf from a CA the
// product is never given.
#include <filesystem>
#include <string>

namespace mirevolt::testing {

struct LeafFiles {
  std::filesystem::path cert; // leaf, then its CA
  std::filesystem::path key;
};

struct TestPki {
  std::filesystem::path ca_file; // the trusted test CA
  LeafFiles localhost;           // SAN DNS:localhost, IP:127.0.0.1
  LeafFiles other_name;          // SAN DNS:other.invalid, same CA
  LeafFiles unknown_ca;          // SAN DNS:localhost, IP:127.0.0.1, from an untrusted CA
};

// Writes every file into `dir`; throws on failure.
TestPki make_test_pki(const std::filesystem::path& dir);

} // namespace mirevolt::testing
