/*
 * Exercises the ES256 signer, P-256 key encoding and DPoP proof builder against fixed expected
 * outputs. Small helpers turn hex text into raw bytes and build SecretKey values whose 32-byte
 * scalar d is set from hex or from one or two low bytes. Signatures, JWK coordinates and stored
 * keys are checked for exact bytes, fixed widths and the format rules they must keep. Each proof
 * is split into its three segments, compared byte for byte, and then passed to an independent
 * verifier.
 */
#include "base/base64.hpp"
#include "cloud/dpop.hpp"
#include "cloud/es256.hpp"
#include "cloud/keys.hpp"
#include "support/dpop_verifier.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>

#include <cctype>
#include <regex>

using namespace mirevolt;
using mirevolt::testing::b64url_decode;

namespace {

// Reads two hex digits per byte and ignores a trailing odd digit, so "0A1F" gives the bytes 0x0A
// and 0x1F.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Writes uppercase hex, high nibble first, to match the expected strings: byte 0xAB gives 'A' from
// c >> 4 and 'B' from c & 15.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Copies the decoded bytes into d from its start, so the hex must describe exactly 32 bytes for a
// full big-endian scalar.
SecretKey key_from_hex(std::string_view h) {
  std::string b = unhex(h);
  SecretKey k;
  std::copy(b.begin(), b.end(), k.d.begin());
  return k;
}

// Puts v in the last byte of the big-endian scalar, so the key's value is v.
SecretKey small_key(uint8_t v) {
  SecretKey k;
  k.d[31] = v;
  return k;
}
// Big-endian two-byte value in the last two bytes of d: 379 = 0x017B gives d[30] = 0x01 and d[31]
// = 0x7B.
SecretKey small_key16(uint16_t v) {
  SecretKey k;
  k.d[30] = static_cast<uint8_t>(v >> 8);
  k.d[31] = static_cast<uint8_t>(v & 0xff);
  return k;
}

constexpr const char* kRfcKey = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// Treated below as the group order: a stored scalar equal to or above it is rejected, and one
// below it is accepted.
constexpr const char* kOrderHex =
    "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

// Builds the stored private-key form, standard padded base64 of the raw bytes, so malformed
// variants can be derived from it.
std::string stored_of(std::string_view hex_bytes) {
  return base64_encode(unhex(hex_bytes));
}

} // namespace

// Signs fixed messages with one fixed key and expects exact r and s values, which needs a
// deterministic nonce and r followed by s as two 32-byte halves.
TEST(Es256, Rfc6979KnownAnswers) {
  struct Case {
    const char* message;
    const char* r;
    const char* s;
  };
  const Case cases[] = {
      {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
      // The first nonce candidate is not below n and must be drawn again.
      {"wv[vnX", "EFD9073B652E76DA1B5A019C0E4A2E3FA529B035A6ABB91EF67F0ED7A1F21234",
       "3DB4706C9D9F4A4FE13BB5E08EF0FAB53A57DBAB2061C83A35FA411C68D2BA33"},
  };
  SecretKey key = key_from_hex(kRfcKey);
  for (const auto& c : cases) {
    auto sig = es256_sign(key, c.message);
    ASSERT_TRUE(sig.ok()) << c.message;
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_EQ(hex(sig->substr(0, 32)), c.r) << c.message;
    EXPECT_EQ(hex(sig->substr(32)), c.s) << c.message;
  }
}

// These messages yield an r or s whose top byte is zero. Each half must still fill 32 bytes, so 64
// bytes encode to 86 unpadded base64url characters (ceil(64 * 4 / 3)).
TEST(Es256, LeadingZeroBytesKeepTheirWidth) {
  SecretKey rfc = key_from_hex(kRfcKey);
  auto r_short = es256_sign(rfc, "msg-141");
  auto s_short = es256_sign(rfc, "msg-259");
  ASSERT_TRUE(r_short.ok() && s_short.ok());
  EXPECT_EQ((*r_short)[0], '\0');
  EXPECT_EQ((*s_short)[32], '\0');
  EXPECT_EQ(crypto_base64url(*r_short).size(), 86u);
  EXPECT_EQ(crypto_base64url(*s_short).size(), 86u);

  // Keys 379 and 43 give public points whose x or y has a leading zero byte. Each coordinate must
  // still be 32 bytes, which is 43 unpadded base64url characters.
  auto x_short = crypto_public_jwk(small_key16(379));
  auto y_short = crypto_public_jwk(small_key(43));
  ASSERT_TRUE(x_short.ok() && y_short.ok());
  EXPECT_EQ(b64url_decode(x_short->x)->at(0), '\0');
  EXPECT_EQ(b64url_decode(y_short->y)->at(0), '\0');
  for (const auto& jwk : {*x_short, *y_short}) {
    EXPECT_EQ(jwk.x.size(), 43u);
    EXPECT_EQ(jwk.y.size(), 43u);
  }
}

// Fixed public coordinates with their expected JWK thumbprint. The ath value is the base64url
// SHA-256 of the access token string, and the DPoP test checks it again.
TEST(Keys, Rfc9449ThumbprintAndAth) {
  PublicJwk jwk;
  jwk.x = "l8tFrhx-34tV3hRICRDY9zCkDlpBhF42UQUfWVAWBFs";
  jwk.y = "9VE4jf_Ok_o64zbTTlcuNJajHmt6v9TDVrU0CdvGRDA";
  EXPECT_EQ(crypto_jwk_thumbprint(jwk), "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I");
  EXPECT_EQ(crypto_base64url(crypto_sha256("Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU")),
            "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");
}

// Each malformed stored key must fail with a fixed prefix, and the error must never contain the
// stored text itself.
TEST(Keys, StoredFormIsChecked) {
  std::string order = kOrderHex;
  // The order ends in hex 51, so a final digit of 0 gives order - 1 (the largest valid scalar) and
  // a final digit of 2 gives order + 1.
  std::string order_minus_one = order.substr(0, 63) + "0";
  std::string order_plus_one = order.substr(0, 63) + "2";
  struct Case {
    std::string stored;
    std::string error_prefix; // empty: accepted
  };
  // Zero and values at or above the order are out of range. 62 or 66 hex digits give 31 or 33
  // bytes, which are refused even though they decode.
  const Case cases[] = {
      {stored_of(std::string(64, '0')), "Invalid P-256 private key: "},
      {stored_of(order), "Invalid P-256 private key: "},
      {stored_of(order_plus_one), "Invalid P-256 private key: "},
      {stored_of(order_minus_one), ""},
      {stored_of(std::string(62, '1')), "Invalid P-256 private key: "}, // 31 bytes
      {stored_of(std::string(66, '1')), "Invalid P-256 private key: "}, // 33 bytes
      {stored_of(std::string(64, '1')).substr(0, 43), "Base64 decode error: "},
      // A non-zero bit in the padding position: not the canonical form.
      {stored_of(std::string(64, '1')).substr(0, 42) + "F=", "Base64 decode error: "},
      {"-" + stored_of(std::string(64, '1')).substr(1), "Base64 decode error: "},
      {"_" + stored_of(std::string(64, '1')).substr(1), "Base64 decode error: "},
  };
  // The decode rejects base64 that is unpadded, has non-zero trailing bits (in 'F' = 000101 the
  // low two bits must be zero for 32 bytes), or uses the URL-safe characters '-' or '_'.
  for (const auto& c : cases) {
    auto key = crypto_decode_private_key(c.stored);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(key.ok()) << c.stored;
    } else {
      ASSERT_FALSE(key.ok()) << c.stored;
      EXPECT_EQ(key.error().rfind(c.error_prefix, 0), 0u) << key.error();
      EXPECT_EQ(key.error().find(c.stored), std::string::npos);
    }
  }
}

// Eight fresh pairs must round-trip through the stored form. The thumbprint must match one
// computed independently from the JWK coordinates.
TEST(Keys, GeneratedPairsRoundTrip) {
  for (int i = 0; i < 8; ++i) {
    auto pair = crypto_generate_key_pair();
    ASSERT_TRUE(pair.ok());
    std::string stored = crypto_encode_private_key(pair->secret_key);
    // 32 bytes are ten full 3-byte groups plus two bytes, giving 44 characters that end in exactly
    // one '='.
    EXPECT_EQ(stored.size(), 44u);
    EXPECT_EQ(stored.back(), '=');
    EXPECT_NE(stored[42], '=');
    auto back = crypto_decode_private_key(stored);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->d, pair->secret_key.d);
    EXPECT_EQ(pair->key_thumbprint,
              mirevolt::testing::jwk_thumbprint(pair->public_jwk.x, pair->public_jwk.y));
    // The JWK coordinates and the thumbprint are unpadded base64url of 32 bytes: 43 characters
    // without '=', '+' or '/'.
    for (const auto& t : {pair->public_jwk.x, pair->public_jwk.y, pair->key_thumbprint}) {
      EXPECT_EQ(t.size(), 43u);
      EXPECT_EQ(t.find_first_of("=+/"), std::string::npos);
    }
  }
}

namespace {

struct Parts {
  std::string header, claims, signature;
};
// Expects exactly the three dot-separated segments and returns each one base64url-decoded,
// dereferencing the decode results directly.
Parts split(const std::string& proof) {
  size_t a = proof.find('.'), b = proof.find('.', a + 1);
  return {*b64url_decode(proof.substr(0, a)), *b64url_decode(proof.substr(a + 1, b - a - 1)),
          *b64url_decode(proof.substr(b + 1))};
}

} // namespace

// Covers a POST to an https URL and a GET to a wss URL, with and without an access token. The
// URL's percent-escapes and query must appear unchanged in htu.
TEST(Dpop, HeaderAndClaimsBytes) {
  SecretKey key = key_from_hex(kRfcKey);
  auto jwk = crypto_public_jwk(key);
  ASSERT_TRUE(jwk.ok());
  std::string token = "Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU";
  std::string wss = "wss://relay.example:8443/ws/host/a%2Fb?x=1&y=%20";
  struct Case {
    std::string method, url;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"POST", "https://api.example/api/device/token", std::nullopt},
      {"GET", wss, token},
      {"GET", wss, std::nullopt},
  };
  mirevolt::testing::DpopVerifier verifier;
  for (const auto& c : cases) {
    auto proof = crypto_dpop_proof(key, *jwk, c.method, c.url, c.token);
    ASSERT_TRUE(proof.ok());
    Parts p = split(*proof);
    // The header bytes must match exactly, with members in sorted key order, including the JWK
    // members.
    EXPECT_EQ(p.header, R"({"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")" + jwk->x +
                            R"(","y":")" + jwk->y + R"("},"typ":"mirevolt-pop+jwt"})");
    // ath is present only when a token is given, and it then comes first because the keys are
    // emitted in sorted order.
    std::string prefix = c.token ? R"({"ath":"fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo",)" : "{";
    prefix += R"("htm":")" + c.method + R"(","htu":")" + c.url + R"(","iat":)";
    EXPECT_EQ(p.claims.rfind(prefix, 0), 0u) << p.claims;
    // iat is a bare integer and jti a 36-character lowercase hex-and-dash UUID, and jti must be
    // the last member.
    EXPECT_TRUE(std::regex_search(p.claims, std::regex(R"("iat":[0-9]+,"jti":"[0-9a-f-]{36}"\}$)")))
        << p.claims;
    EXPECT_EQ(p.signature.size(), 64u);
    // The verifier is given the expected method, URL, token and the current time in seconds, so a
    // stale iat would fail.
    auto check = verifier.verify(*proof, {c.method, c.url, c.token,
                                          std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()});
    EXPECT_TRUE(check.ok()) << check.failure;
  }
}

// Signing is deterministic for equal input. Two proofs for the same request still differ, because
// each gets a new jti and so a different signing input.
TEST(Dpop, SameInputSameSignatureFreshJti) {
  SecretKey key = key_from_hex(kRfcKey);
  std::string input = "eyJhbGciOiJFUzI1NiJ9.eyJodG0iOiJQT1NUIn0";
  EXPECT_EQ(*es256_sign(key, input), *es256_sign(key, input));
  auto jwk = crypto_public_jwk(key);
  auto a = crypto_dpop_proof(key, *jwk, "POST", "https://x/y", std::nullopt);
  auto b = crypto_dpop_proof(key, *jwk, "POST", "https://x/y", std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  auto ca = nlohmann::json::parse(split(*a).claims), cb = nlohmann::json::parse(split(*b).claims);
  EXPECT_NE(ca["jti"], cb["jti"]);
  EXPECT_NE(split(*a).signature, split(*b).signature);
}

TEST(Dpop, UuidIsVersionFour) {
  // Requires lowercase hex, version nibble 4 and variant nibble 8, 9, a or b, checked over 64
  // samples.
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 64; ++i)
    EXPECT_TRUE(std::regex_match(new_uuid_v4(), v4));
}
