// The stand-in's instance routes: the organisation's instance list, relay tickets and the
// controller's side of the relay.
#include "support/cloud_standin.hpp"
#include "support/standin_text.hpp"

#include <nlohmann/json.hpp>

namespace mirevolt::testing {

namespace {

// The one encoding of an identifier as a path segment: unreserved bytes kept, the rest %XX.
std::string encode_segment(std::string_view id) {
  // Unreserved bytes are letters, digits and the four marks tested. Every other byte, including
  // each byte of a multi-byte character, becomes a percent sign and two uppercase hex digits, so
  // "a b" becomes "a%20b".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The raw segment is the exact encoding of what it decodes to, and names something.
bool well_encoded(const std::string& raw) {
  // A segment passes only if encoding its decoded form gives it back byte for byte. So lowercase
  // hex such as %2f fails, because it re-encodes as %2F, and an escaped unreserved byte such as
  // %41 fails, because it re-encodes as A. Empty, "." and ".." are refused as well.
  std::string id = percent_decode(raw);
  return !id.empty() && id != "." && id != ".." && encode_segment(id) == raw;
}

// Compares ASCII case-insensitively, so an Upgrade value of WebSocket passes.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

} // namespace

void CloudStandIn::install_instance_routes() {
  controller_route("GET", "/api/instances", [this](const RecordedRequest&, const RouteParams&) {
    std::lock_guard g(m_);
    // Answers the exact text that set_instances stored, without parsing it.
    return Reply::json(200, instance_list_);
  });
  controller_route(
      "POST", "/api/instances/{}/relay-ticket",
      [this](const RecordedRequest& r, const RouteParams& p) { return relay_ticket(r, p); });
  route("GET", kClientLinkRoute,
        [this](const RecordedRequest& r, const RouteParams& p) { return client_link_check(r, p); });
}

void CloudStandIn::set_instances(std::string body) {
  std::lock_guard g(m_);
  instance_list_ = std::move(body);
}

Reply CloudStandIn::relay_ticket(const RecordedRequest& req, const RouteParams& params) {
  if (!well_encoded(params.at(0))) return Reply::refuse(400, "instance id encoding");
  // The body must be exactly the two bytes {}; "{ }" or an empty body is refused.
  if (req.body != "{}") return Reply::refuse(400, "body {}");
  std::string id = percent_decode(params.at(0));
  // The reply carries the decoded id, a fresh random ticket and an expiresIn of 60.
  return Reply::json(200, nlohmann::ordered_json{{"instanceId", id},
                                                 {"ticket", random_token("tkt-")},
                                                 {"expiresIn", 60}}
                              .dump());
}

Reply CloudStandIn::client_link_check(const RecordedRequest& req, const RouteParams& params) {
  // The checks run in a fixed order, and each refusal names its reason: Host, Upgrade, segment
  // encoding, bearer scheme, known token, then the proof.
  if (req.header("Host") != req.authority) return Reply::refuse(400, "Host");
  auto upgrade = req.header("Upgrade");
  if (!upgrade || !iequal(*upgrade, "websocket")) return Reply::refuse(400, "upgrade");
  if (!well_encoded(params.at(0))) return Reply::refuse(400, "instance id encoding");
  auto auth = req.header("Authorization");
  if (!auth || auth->rfind("Bearer ", 0) != 0) return Reply::refuse(401, "bearer");
  std::string token = auth->substr(7);
  std::string thumbprint;
  {
    std::lock_guard g(m_);
    // The thumbprint bound to the token is copied out, and the lock is released before the proof
    // is verified.
    auto t = controller_tokens_.find(token);
    if (t == controller_tokens_.end()) return Reply::refuse(401, "unknown token");
    thumbprint = t->second;
  }
  auto proof = req.header("DPoP");
  if (!proof) return Reply::refuse(401, "one DPoP header");
  add_secret(*proof);
  // The proof must name GET and the https URL rebuilt from the authority and target. It must also
  // carry ath for this token, and its iat is judged against now_s.
  ProofCheck check =
      verifier_.verify(*proof, {"GET", "https://" + req.authority + req.target, token, now_s()});
  if (!check.ok()) return Reply::refuse(401, check.failure);
  // A valid proof signed by a key other than the one bound to the token is still refused.
  if (check.thumbprint != thumbprint) return Reply::refuse(401, "proof key");
  Reply accept;
  accept.status = 101;
  // The link is always recorded, but it joins the pairing only if enable_pairing ran first.
  // add_client runs outside the lock, on the pairing taken while the lock was held.
  accept.on_link = [this](const std::shared_ptr<RelayLink>& link) {
    std::shared_ptr<RelayPairing> pairing;
    {
      std::lock_guard g(m_);
      client_links_.push_back(link);
      pairing = pairing_;
    }
    if (pairing) pairing->add_client(link);
  };
  return accept;
}

std::vector<std::shared_ptr<RelayLink>> CloudStandIn::client_links() const {
  std::lock_guard g(m_);
  return client_links_;
}

std::shared_ptr<RelayLink> CloudStandIn::wait_client_link(size_t n,
                                                          std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  // Returns the nth link in arrival order, counting n from 1, once at least n links exist. Returns
  // nullptr when the limit passes first.
  if (!cv_.wait_for(g, limit, [&] { return client_links_.size() >= n; })) return nullptr;
  return client_links_[n - 1];
}

void CloudStandIn::enable_pairing() {
  std::lock_guard g(m_);
  // Creates the pairing once; later calls keep the existing pairing and its clients.
  if (!pairing_) pairing_ = std::make_shared<RelayPairing>();
}

std::shared_ptr<RelayPairing> CloudStandIn::pairing() const {
  std::lock_guard g(m_);
  return pairing_;
}

} // namespace mirevolt::testing
