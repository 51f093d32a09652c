// The stand-in's sign-in exchange, driven by hand with the product's keys and proofs.
#include "cloud/dpop.hpp"
#include "cloud/http.hpp"
#include "cloud_fixture.hpp"

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

// Posts hand-built exchange requests to the fixture's cloud, so each field of the body can be made
// wrong on its own.
class StandInExchange : public CloudFixture {
protected:
  // The proof is signed for url, but the request always goes to the exchange path, so a different
  // url gives a proof whose target doesn't match; the thumbprint is sent as given rather than
  // taken from pair.
  Result<HttpResponse> exchange(const std::string& code, const KeyPair& pair,
                                const std::string& thumbprint, const std::string& url) {
    auto proof = crypto_dpop_proof(pair.secret_key, pair.public_jwk, "POST", url, std::nullopt);
    EXPECT_TRUE(proof.ok());
    ordered_json body;
    body["code"] = code;
    body["keyThumbprint"] = thumbprint;
    body["proof"] = *proof;
    body["publicKey"] = ordered_json{
        {"crv", "P-256"}, {"kty", "EC"}, {"x", pair.public_jwk.x}, {"y", pair.public_jwk.y}};
    return http_send({.method = "POST",
                      .url = cloud_->base_url() + "/api/device/exchange",
                      .headers = {{"Content-Type", "application/json"}},
                      .body = dump_json(body)},
                     settings_for(*cloud_));
  }
};

} // namespace

TEST_F(StandInExchange, LinksAKeyOnceAndChecksTheProofKey) {
  cloud_->add_code("code-1", "inst-7");
  auto pair = *crypto_generate_key_pair();
  auto other = *crypto_generate_key_pair();
  std::string url = cloud_->base_url() + "/api/device/exchange";

  // A thumbprint from another key, with an otherwise good proof, is refused with 400.
  auto wrong_thumb = exchange("code-1", pair, other.key_thumbprint, url);
  ASSERT_TRUE(wrong_thumb.ok());
  EXPECT_EQ(wrong_thumb->status, 400);
  // A proof bound to url plus "?x" is refused with 401, and neither refusal uses up the code,
  // since the next exchange with it succeeds.
  auto wrong_htu = exchange("code-1", pair, pair.key_thumbprint, url + "?x");
  EXPECT_EQ(wrong_htu->status, 401);

  auto linked = exchange("code-1", pair, pair.key_thumbprint, url);
  ASSERT_TRUE(linked.ok());
  ASSERT_EQ(linked->status, 200) << linked->body;
  auto answer = json::parse(linked->body);
  EXPECT_EQ(answer["instanceId"], "inst-7");
  EXPECT_EQ(answer["email"], "user@example.com");

  auto again = exchange("code-1", pair, pair.key_thumbprint, url);
  EXPECT_EQ(again->status, 401); // one-time code
}
