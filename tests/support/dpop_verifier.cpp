/*
 * Checks a compact ES256 proof token step by step and reports the first check that fails by name.
 * verify splits the token, decodes its parts with the strict base64url decoder here and matches
 * the header text against one exact layout. It then checks the signature through OpenSSL, matches
 * the claims text, and compares method, URL, token hash, time and identifier with the expectation.
 * Its jti set, guarded by a mutex, refuses any identifier already accepted. On success it returns
 * the key's thumbprint, a SHA-256 hash of a fixed canonical JSON text.
 */
#include "support/dpop_verifier.hpp"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>
#include <regex>

namespace mirevolt::testing {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// strchr also finds the terminating NUL, hence the explicit check, so a zero byte maps to -1
// rather than 64.
int symbol_value(char c) {
  const char* p = std::strchr(kAlphabet, c);
  return c != '\0' && p ? static_cast<int>(p - kAlphabet) : -1;
}
} // namespace

// Bits gather in acc and leave six at a time. A leftover is padded with zero bits and no = is
// added, so "M" gives "TQ".
std::string b64url_encode(std::string_view bytes) {
  std::string out;
  unsigned bits = 0, acc = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::optional<std::string> b64url_decode(std::string_view text) {
  // A length of 1 mod 4 leaves fewer than 8 bits for the last byte, so no byte string encodes to
  // it.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0, bits = 0;
  for (char c : text) {
    int v = symbol_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so each byte string has exactly one accepted encoding: "TQ"
  // decodes to "M", while "TR" is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string sha256_bytes(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Members appear in fixed alphabetical order with no spaces. x and y are inserted unescaped, and
// verify passes in only coordinate text that its regex has already matched.
std::string jwk_thumbprint(std::string_view x, std::string_view y) {
  std::string canonical = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"";
  canonical.append(x).append("\",\"y\":\"").append(y).append("\"}");
  return b64url_encode(sha256_bytes(canonical));
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

bool verify_es256(const std::string& x, const std::string& y, std::string_view input,
                  const std::string& rs) {
  // The 0x04 byte marks the uncompressed point form, x then y, each 32 bytes as verify ensures.
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* raw = nullptr;
  bool built = kctx && EVP_PKEY_fromdata_init(kctx) > 0 &&
               EVP_PKEY_fromdata(kctx, &raw, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(kctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  // The key is owned by the unique_ptr before this early return, so a failed build still frees it.
  if (!built) return false;

  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature arrives in raw form, r then s, 32 bytes each. OpenSSL verifies DER, so both
  // halves are re-encoded, and set0 hands ownership of r and s to sig.
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr);
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md, der, static_cast<size_t>(der_len),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// Produces a JSON string literal with escaping, so GET becomes "GET" in quotes, matching the raw
// quoted text in the claims.
std::string json_text(const std::string& s) {
  return nlohmann::json(s).dump();
}

} // namespace

ProofCheck DpopVerifier::verify(std::string_view proof, const ProofExpectation& want) {
  ProofCheck out;
  auto fail = [&](std::string why) {
    out.failure = std::move(why);
    return out;
  };
  size_t d1 = proof.find('.'), d2 = d1 == proof.npos ? d1 : proof.find('.', d1 + 1);
  // The token needs exactly two dots; none, one or three fail as compact form.
  if (d2 == proof.npos || proof.find('.', d2 + 1) != proof.npos) return fail("compact form");
  std::string_view h64 = proof.substr(0, d1), c64 = proof.substr(d1 + 1, d2 - d1 - 1),
                   s64 = proof.substr(d2 + 1);
  auto header = b64url_decode(h64), claims = b64url_decode(c64), sig = b64url_decode(s64);
  if (!header || !claims || !sig) return fail("base64url");

  static const std::regex kHeader(
      R"re(\{"alg":"ES256","jwk":\{"crv":"P-256","kty":"EC","x":"([A-Za-z0-9_-]{43})","y":"([A-Za-z0-9_-]{43})"\},"typ":"([^"]*)"\})re");
  std::smatch hm;
  // The regex accepts any typ, so a wrong typ is reported as typ rather than header. The rebuilt
  // literal then requires mirevolt-pop+jwt.
  if (!std::regex_match(*header, hm, kHeader)) return fail("header");
  std::string x64 = hm[1], y64 = hm[2];
  std::string literal = "{\"alg\":\"ES256\",\"jwk\":{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" +
                        x64 + "\",\"y\":\"" + y64 + "\"},\"typ\":\"mirevolt-pop+jwt\"}";
  if (*header != literal) return fail("typ");
  auto x = b64url_decode(x64), y = b64url_decode(y64);
  // 43 characters decode to 32 bytes only when their trailing bits are zero, which the decoder
  // enforces.
  if (!x || !y || x->size() != 32 || y->size() != 32) return fail("jwk");

  if (sig->size() != 64) return fail("signature length");
  // The signed input is the first two encoded parts with the dot between them, exactly as sent.
  std::string input(proof.substr(0, d2));
  if (!verify_es256(*x, *y, input, *sig)) return fail("signature");

  // The claims, member order and compact form checked on the raw text.
  static const std::regex kClaims(
      R"re(\{(?:"ath":"([^"]*)",)?"htm":("(?:[^"\\]|\\.)*"),"htu":("(?:[^"\\]|\\.)*"),"iat":(-?[0-9]+),"jti":"([^"]*)"\})re");
  std::smatch cm;
  if (!std::regex_match(*claims, cm, kClaims)) return fail("claims");
  bool has_ath = cm[1].matched;
  // ath must appear exactly when a token is expected and must equal the base64url SHA-256 of that
  // token.
  if (has_ath != want.access_token.has_value()) return fail("ath");
  if (has_ath && cm[1].str() != b64url_encode(sha256_bytes(*want.access_token))) return fail("ath");
  if (cm[2].str() != json_text(want.method)) return fail("htm");
  if (cm[3].str() != json_text(want.url)) return fail("htu");
  long long iat = std::strtoll(cm[4].str().c_str(), nullptr, 10);
  // The window is inclusive, 60 seconds either side: with now_s at 1000, any iat from 940 to 1060
  // passes.
  if (iat < want.now_s - 60 || iat > want.now_s + 60) return fail("iat");
  static const std::regex kUuid4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string jti = cm[5];
  if (!std::regex_match(jti, kUuid4)) return fail("jti");
  {
    std::lock_guard g(m_);
    // The jti is recorded only after every other check passes, so a rejected proof does not use up
    // its identifier. The set only grows.
    if (!seen_jti_.insert(jti).second) return fail("jti replay");
  }
  // The thumbprint is taken from the base64url coordinate text, which is the form the canonical
  // JSON uses.
  out.thumbprint = jwk_thumbprint(x64, y64);
  out.jti = jti;
  return out;
}

} // namespace mirevolt::testing
