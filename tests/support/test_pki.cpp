/*
 * Creates throwaway certificates for TLS tests in a given directory. make_test_pki generates P-256
 * keys, a self-signed CA and an unrelated self-signed CA, then issues SHA-256-signed leaves: one
 * for localhost, one for another name from the same CA, and one for localhost from the unrelated
 * CA. Each leaf is written as stem.pem, holding the leaf followed by its issuer, and stem.key. A
 * failed OpenSSL step throws std::runtime_error through check().
 */
#include "support/test_pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace mirevolt::testing {
namespace {

// These deleters free keys and certificates on every path, including when check() throws.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Pkey new_key() {
  Pkey k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// Setting issuer and subject in the context lets the hash and keyid values be computed from the
// certificates' keys.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
               const char* san, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Certificates are written in the order given, so a leaf file lists the leaf before its CA.
void write_certs(const std::filesystem::path& p, std::initializer_list<X509*> certs) {
  FILE* f = std::fopen(p.c_str(), "w");
  check(f != nullptr, "open");
  for (X509* c : certs)
    PEM_write_X509(f, c);
  std::fclose(f);
}

void write_key(const std::filesystem::path& p, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  check(f != nullptr, "open");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

LeafFiles make_leaf(const std::filesystem::path& dir, const std::string& stem, X509* ca,
                    EVP_PKEY* ca_key, const char* cn, const char* san, long serial) {
  Pkey key = new_key();
  Cert leaf = make_cert(cn, key.get(), ca, ca_key, san, serial);
  LeafFiles files{dir / (stem + ".pem"), dir / (stem + ".key")};
  write_certs(files.cert, {leaf.get(), ca});
  write_key(files.key, key.get());
  return files;
}

} // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  // Both CAs use serial 1; the leaves use serials 2 to 4.
  Pkey ca_key = new_key(), rogue_key = new_key();
  Cert ca = make_cert("Mirevolt Test CA", ca_key.get(), nullptr, ca_key.get(), nullptr, 1);
  Cert rogue = make_cert("Unknown Test CA", rogue_key.get(), nullptr, rogue_key.get(), nullptr, 1);
  TestPki pki;
  pki.ca_file = dir / "ca.pem";
  write_certs(pki.ca_file, {ca.get()});
  pki.localhost = make_leaf(dir, "localhost", ca.get(), ca_key.get(), "localhost",
                            "DNS:localhost,IP:127.0.0.1", 2);
  pki.other_name =
      make_leaf(dir, "other", ca.get(), ca_key.get(), "other.invalid", "DNS:other.invalid", 3);
  pki.unknown_ca = make_leaf(dir, "rogue", rogue.get(), rogue_key.get(), "localhost",
                             "DNS:localhost,IP:127.0.0.1", 4);
  return pki;
}

} // namespace mirevolt::testing
