// The stand-in's proof checker against proofs made here with OpenSSL's own random-nonce ECDSA,
// so that it is tested without the product's signer.
#include "support/dpop_verifier.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <functional>

using namespace mirevolt::testing;

namespace {

// Holds a fresh P-256 key made at construction and its public coordinates as base64url of 32-byte
// big-endian values; BN_bn2binpad pads a coordinate with leading zeros so it is always 32 bytes.
struct TestSigner {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::string x, y;
  TestSigner() {
    BIGNUM *bx = nullptr, *by = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by);
    unsigned char buf[32];
    BN_bn2binpad(bx, buf, 32);
    x = b64url_encode(std::string(reinterpret_cast<char*>(buf), 32));
    BN_bn2binpad(by, buf, 32);
    y = b64url_encode(std::string(reinterpret_cast<char*>(buf), 32));
    BN_free(bx);
    BN_free(by);
  }
  ~TestSigner() { EVP_PKEY_free(key); }

  // Signs SHA-256 of input in two passes: the first call, with no buffer, gets the largest size,
  // the second signs, and the resize trims the buffer to the DER length actually written.
  std::string der(const std::string& input) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string out(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    out.resize(len);
    EVP_MD_CTX_free(md);
    return out;
  }
  // Turns the DER signature into the 64-byte form, with r in bytes 0 to 31 and s in bytes 32 to
  // 63, each left-padded to 32 bytes.
  std::string raw(const std::string& input) const {
    std::string d = der(input);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(d.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(d.size()));
    unsigned char rs[64];
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
    ECDSA_SIG_free(sig);
    return std::string(reinterpret_cast<char*>(rs), 64);
  }
};

constexpr int64_t kNow = 1'800'000'000;
const std::string kUrl = "https://localhost:1234/api/device/token";
const std::string kToken = "token-abc";

// header and claims are raw JSON text; sign gives the third part and defaults to base64url of the
// 64-byte signature.
struct ProofParts {
  std::string header, claims;
  std::function<std::string(const TestSigner&, const std::string&)> sign =
      [](const TestSigner& s, const std::string& in) { return b64url_encode(s.raw(in)); };
  std::string suffix; // appended to every part's encoding (padding tests)
};

std::string header_of(const TestSigner& s, const std::string& typ = "mirevolt-pop+jwt") {
  return R"({"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")" + s.x + R"(","y":")" + s.y +
         R"("},"typ":")" + typ + R"("})";
}

std::string claims_of(std::optional<std::string> token, std::string method, std::string url,
                      int64_t iat, std::string jti) {
  std::string c = "{";
  // ath is the base64url SHA-256 of the token and is written only when a token is given, ahead of
  // htm, so members stay in sorted order.
  if (token) c += R"("ath":")" + b64url_encode(sha256_bytes(*token)) + R"(",)";
  return c + R"("htm":")" + method + R"(","htu":")" + url + R"(","iat":)" + std::to_string(iat) +
         R"(,"jti":")" + jti + R"("})";
}

// The signed input uses the plain encodings while the emitted parts carry the suffix, so with "="
// the signature still matches and only the padding is wrong.
std::string make(const TestSigner& s, const ProofParts& p) {
  std::string input = b64url_encode(p.header) + "." + b64url_encode(p.claims);
  return b64url_encode(p.header) + p.suffix + "." + b64url_encode(p.claims) + p.suffix + "." +
         p.sign(s, input);
}

int g_jti = 0;
// Counts up from 1 into the last 12 digits of a UUID-shaped string, so the first call gives
// ...-000000000001; the 24-character prefix plus 12 digits needs 37 bytes with the terminator,
// within the 40 of buf.
std::string fresh_jti() {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++g_jti);
  return buf;
}

} // namespace

TEST(Verifier, AcceptsGoodProofsAndNamesEachRefusal) {
  TestSigner s;
  struct Case {
    const char* name;
    std::function<ProofParts()> parts;
    std::optional<std::string> token;
    const char* failure; // nullptr: accepted
  };
  auto good = [&](std::optional<std::string> tok = std::nullopt) {
    return ProofParts{header_of(s), claims_of(tok, "POST", kUrl, kNow, fresh_jti())};
  };
  // Each row pairs a proof with the token the verifier expects and the failure name it must
  // report; the rows show that header and claims must be compact JSON with members in sorted
  // order.
  const Case cases[] = {
      {"plain", [&] { return good(); }, std::nullopt, nullptr},
      {"bound", [&] { return good(kToken); }, kToken, nullptr},
      {"der signature",
       [&] {
         auto p = good();
         p.sign = [](const TestSigner& t, const std::string& in) {
           return b64url_encode(t.der(in));
         };
         return p;
       },
       std::nullopt, "signature length"},
      {"63-byte signature",
       [&] {
         auto p = good();
         p.sign = [](const TestSigner& t, const std::string& in) {
           return b64url_encode(t.raw(in).substr(1));
         };
         return p;
       },
       std::nullopt, "signature length"},
      {"flipped bit",
       [&] {
         auto p = good();
         p.sign = [](const TestSigner& t, const std::string& in) {
           std::string rs = t.raw(in);
           // Byte 40 lies in the s half, so one flipped bit keeps the length at 64 and fails only
           // the signature check.
           rs[40] ^= 0x01;
           return b64url_encode(rs);
         };
         return p;
       },
       std::nullopt, "signature"},
      {"padding",
       [&] {
         auto p = good();
         p.suffix = "=";
         return p;
       },
       std::nullopt, "base64url"},
      {"key order",
       [&] {
         auto p = good();
         p.header =
             R"({"typ":"mirevolt-pop+jwt","alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")" +
             s.x + R"(","y":")" + s.y + R"("}})";
         return p;
       },
       std::nullopt, "header"},
      {"white space",
       [&] {
         auto p = good();
         p.header.insert(1, " ");
         return p;
       },
       std::nullopt, "header"},
      {"typ dpop+jwt",
       [&] {
         auto p = good();
         p.header = header_of(s, "dpop+jwt");
         return p;
       },
       std::nullopt, "typ"},
      {"ath missing", [&] { return good(); }, kToken, "ath"},
      {"ath extra", [&] { return good(kToken); }, std::nullopt, "ath"},
      {"ath wrong", [&] { return good("other-token"); }, kToken, "ath"},
      {"htm wrong",
       [&] {
         return ProofParts{header_of(s), claims_of({}, "GET", kUrl, kNow, fresh_jti())};
       },
       std::nullopt, "htm"},
      {"htu wrong",
       [&] {
         return ProofParts{header_of(s), claims_of({}, "POST", kUrl + "/", kNow, fresh_jti())};
       },
       std::nullopt, "htu"},
      {"stale iat",
       [&] {
         // An iat 61 seconds before the verifier's now is refused as iat.
         return ProofParts{header_of(s), claims_of({}, "POST", kUrl, kNow - 61, fresh_jti())};
       },
       std::nullopt, "iat"},
      {"claims order",
       [&] {
         return ProofParts{header_of(s), R"({"htu":")" + kUrl + R"(","htm":"POST","iat":)" +
                                             std::to_string(kNow) + R"(,"jti":")" + fresh_jti() +
                                             R"("})"};
       },
       std::nullopt, "claims"},
  };
  // One verifier checks every case, so each proof takes a fresh jti; a reused one would fail as
  // jti replay instead of the reason under test.
  DpopVerifier verifier;
  for (const auto& c : cases) {
    auto check = verifier.verify(make(s, c.parts()), {"POST", kUrl, c.token, kNow});
    if (!c.failure)
      EXPECT_TRUE(check.ok()) << c.name << ": " << check.failure;
    else
      EXPECT_EQ(check.failure, c.failure) << c.name;
  }
}

TEST(Verifier, RefusesAReplayedJti) {
  TestSigner s;
  DpopVerifier verifier;
  std::string proof = make(s, {header_of(s), claims_of({}, "POST", kUrl, kNow, fresh_jti())});
  EXPECT_TRUE(verifier.verify(proof, {"POST", kUrl, std::nullopt, kNow}).ok());
  EXPECT_EQ(verifier.verify(proof, {"POST", kUrl, std::nullopt, kNow}).failure, "jti replay");
}

// The decoder refuses nonzero unused bits in the last character, padding, characters outside the
// URL-safe alphabet, and a lone character that can't make a whole byte; encoding uses - and _ and
// no padding.
TEST(Verifier, OwnBase64urlIsStrict) {
  EXPECT_EQ(b64url_decode("YQ"), "a");
  EXPECT_FALSE(b64url_decode("YR")); // stray low bits
  EXPECT_FALSE(b64url_decode("YQ=="));
  EXPECT_FALSE(b64url_decode("Y+"));
  EXPECT_FALSE(b64url_decode("Y"));
  EXPECT_EQ(b64url_encode("\xfb\xff"), "-_8");
}
