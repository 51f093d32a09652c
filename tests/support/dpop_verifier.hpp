#pragma once
// An independent checker of proofs of possession, as the cloud service would check them. It
// shares no code with the signer (its own base64url, its own JSON text, OpenSSL's verifier),
// so a mistake made by both cannot pass.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mirevolt::testing {

std::string b64url_encode(std::string_view bytes);
// Strict: URL-safe alphabet, no padding, no stray trailing bits.
std::optional<std::string> b64url_decode(std::string_view text);
std::string sha256_bytes(std::string_view bytes);

struct ProofExpectation {
  std::string method;
  std::string url;
  std::optional<std::string> access_token; // ath must be present exactly when set
  int64_t now_s = 0;
};

struct ProofCheck {
  std::string failure; // empty when the proof passed; else the check that failed
  std::string thumbprint;
  std::string jti;
  bool ok() const { return failure.empty(); }
};

class DpopVerifier {
public:
  ProofCheck verify(std::string_view proof, const ProofExpectation& want);

private:
  std::mutex m_;
  std::set<std::string> seen_jti_;
};

// The RFC 7638 thumbprint of a P-256 public key given by its base64url coordinates.
std::string jwk_thumbprint(std::string_view x, std::string_view y);

} // namespace mirevolt::testing
