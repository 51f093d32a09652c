#pragma once
// A loopback stand-in for the cloud service: HTTPS on 127.0.0.1 with a test PKI, every request
// recorded, every answer scriptable, and the device routes checking what the real service
// would check. Tests address it as localhost:<port>, so SNI and host-name checks run.
#include "support/cloud_standin_governance.hpp"
#include "support/dpop_verifier.hpp"
#include "support/relay_link.hpp"
#include "support/relay_pairing.hpp"
#include "support/test_pki.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mirevolt::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                       // raw, as sent
  std::vector<std::pair<std::string, std::string>> headers; // in order
  std::string body;
  std::string sni;
  std::string authority; // "localhost:<port>" of the listener that took the connection
  // The value of the one header of that name (any case); none when absent or repeated.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

struct Reply {
  enum class Action { Answer, NoAnswer, Drop };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body; // any bytes
  std::chrono::milliseconds delay{0};
  Action action = Action::Answer;
  // With 101: takes the new link before it runs, instead of the host links' list.
  std::function<void(const std::shared_ptr<RelayLink>&)> on_link;

  static Reply json(int status, std::string body);
  static Reply refuse(int status, std::string check);
};

// Raw path segments that filled the route's "{}" holes.
using RouteParams = std::vector<std::string>;
using Handler = std::function<Reply(const RecordedRequest&, const RouteParams&)>;

enum class ServerCert { Localhost, OtherName, UnknownCa };

class CloudStandIn {
public:
  explicit CloudStandIn(ServerCert cert = ServerCert::Localhost);
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  uint16_t port() const { return port_; }
  std::string host() const; // "localhost:<port>"
  std::string base_url() const { return "https://" + host(); }
  const std::filesystem::path& ca_file() const { return pki_.ca_file; }

  // Another listener on the same routes, with a certificate of its own (same PKI). Returns its
  // "localhost:<port>"; a relay on a wrong-name certificate is reached this way.
  std::string add_listener(ServerCert cert);

  // Relay: GET /ws/host/{id} upgrades only with Host = the listener's own "localhost:<port>",
  // a Bearer token this stand-in issued for that instance's key and a "DPoP" proof for GET,
  // the exact wss URL and that token. Script 401, 503 or no answer on ("GET", kHostLinkRoute).
  static constexpr const char* kHostLinkRoute = "/ws/host/{}";
  std::vector<std::shared_ptr<RelayLink>> host_links() const;
  // Waits until `n` host links were accepted; the n-th (from 1), or null.
  std::shared_ptr<RelayLink>
  wait_host_link(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Checks a reauth_response frame for the link: a proof for GET, the link's wss URL, no token.
  ProofCheck check_reauth_response(const std::string& frame, const RelayLink& link);

  // The controller's relay side. GET /ws/client/{id} upgrades only with Host = the listener's
  // own "localhost:<port>", a controller token this stand-in issued and a "DPoP" proof for GET,
  // the https twin of the URL exactly as sent and that token. Without pairing each link is
  // scripted by the test (client_links); with pairing the links of an instance meet its host
  // link as the relay service pairs them. Script 401 or no answer on ("GET", kClientLinkRoute).
  static constexpr const char* kClientLinkRoute = "/ws/client/{}";
  std::vector<std::shared_ptr<RelayLink>> client_links() const;
  std::shared_ptr<RelayLink>
  wait_client_link(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void enable_pairing();
  std::shared_ptr<RelayPairing> pairing() const;
  // The body of GET /api/instances (a controller route); "[]" at first.
  void set_instances(std::string body);

  // Routes match the method and the raw target's path; "{}" matches one segment.
  void route(std::string method, std::string pattern, Handler handler);
  // The next request on that route gets `reply` instead of its handler (first in, first out).
  void script(std::string method, std::string pattern, Reply reply);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path_prefix) const;
  // The SNI name of every TLS connection that completed its handshake.
  std::vector<std::string> sni_names() const;
  size_t connections() const;
  // Waits until `n` requests to the prefix were recorded.
  bool wait_requests(std::string_view path_prefix, size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Cloud state. A one-time sign-in code names the instance it links (with the user's data).
  // An absent e-mail or name is left out of the exchange's answer.
  void add_code(const std::string& code, const std::string& instance_id,
                std::optional<std::string> email = "user@example.com",
                std::optional<std::string> name = "User");
  void register_key(const std::string& thumbprint, const std::string& instance_id);
  std::string issue_token(const std::string& thumbprint);
  // The next device tokens issued carry these texts, in order, as a service may choose short
  // or odd ones; random texts after them.
  void issue_tokens_as(std::vector<std::string> texts);
  void set_token_lifetime(std::optional<int64_t> seconds) { token_lifetime_ = seconds; }
  void set_clock(std::function<int64_t()> now_s);
  int64_t now_s() const;
  DpopVerifier& verifier() { return verifier_; }

  // Every token issued and every key and proof seen.
  std::vector<std::string> secrets() const;
  void add_secret(std::string s);

  // The controller side. A one-time sign-in code names the device id its exchange gives.
  void add_controller_code(const std::string& code, const std::string& device_id = "ctl-1");
  void add_step_up_code(const std::string& code);
  void register_controller_key(const std::string& thumbprint, const std::string& device_id);
  std::string issue_controller_token(const std::string& thumbprint);
  std::string issue_step_up_token(int64_t lifetime_s);
  // Raw JSON texts written as "expiresIn" members of the answers: none leaves the member out,
  // two give it twice.
  void set_controller_token_expires(std::vector<std::string> raw);
  void set_exchange_expires(std::vector<std::string> raw);
  void set_step_up_expires(std::vector<std::string> raw);
  // The body of GET /api/me.
  void set_profile(std::string body);
  // A route that only a signed-in controller reaches: a known bearer token and a DPoP proof
  // bound to it for the method and the URL without its query. A guarded route also needs the
  // step-up header with an issued, unexpired step-up token (else 403 fresh_auth_required); an
  // unguarded one fails the test when the header comes.
  void controller_route(std::string method, std::string pattern, Handler handler,
                        bool guarded = false);
  // A controller route that answers {"ok":true}; the request is recorded as every request is.
  void recording_route(std::string method, std::string pattern, bool guarded = false);

  // Rotations, controller devices, organisation, members, policy and audit behind their routes.
  GovernanceRecords& governance() { return governance_; }

private:
  struct Route {
    std::string method, pattern;
    Handler handler;
    std::deque<Reply> scripted;
  };
  struct Listener {
    int fd = -1;
    uint16_t port = 0;
    std::shared_ptr<void> ctx; // boost::asio::ssl::context
  };
  Listener open_listener(ServerCert cert);
  void accept_loop();
  void serve(int fd, std::shared_ptr<void> ctx, uint16_t port);
  Reply host_link_check(const RecordedRequest& req, const RouteParams& params);
  Reply dispatch(const RecordedRequest& req);
  void install_device_routes();
  Reply device_token(const RecordedRequest& req);
  Reply heartbeat(const RecordedRequest& req, const RouteParams& params);
  Reply device_exchange(const RecordedRequest& req);
  void install_controller_routes();
  void install_fleet_routes();
  void install_instance_routes();
  Reply client_link_check(const RecordedRequest& req, const RouteParams& params);
  Reply relay_ticket(const RecordedRequest& req, const RouteParams& params);
  Reply controller_exchange(const RecordedRequest& req);
  Reply controller_token(const RecordedRequest& req);
  Reply step_up_exchange(const RecordedRequest& req);
  // Empty when the request carries a controller token this stand-in issued and a proof bound
  // to it for the method and `htu`; else the refusal.
  std::optional<Reply> controller_token_refusal(const RecordedRequest& req, const std::string& htu);
  void install_governance_routes();
  // Empty when the request carries the controller's credentials; else the refusal.
  std::optional<Reply> controller_refusal(const RecordedRequest& req, bool guarded);
  bool sleep_unless_stopped(std::chrono::milliseconds d);

  std::filesystem::path dir_;
  TestPki pki_;
  std::vector<Listener> listeners_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::string> sni_;
  size_t connections_ = 0;
  std::map<std::string, std::string> instances_; // thumbprint -> instance id
  std::map<std::string, std::string> tokens_;    // token -> thumbprint
  std::deque<std::string> chosen_tokens_;
  struct CodeGrant {
    std::string instance_id;
    std::optional<std::string> email, name;
  };
  std::map<std::string, CodeGrant> codes_;
  std::vector<std::string> secrets_;
  std::vector<std::shared_ptr<RelayLink>> links_;
  std::optional<int64_t> token_lifetime_ = 600;
  std::map<std::string, std::string> controller_codes_;  // code -> device id
  std::map<std::string, std::string> controller_keys_;   // thumbprint -> device id
  std::map<std::string, std::string> controller_tokens_; // token -> thumbprint
  std::map<std::string, int64_t> step_up_tokens_;        // token -> expiry, seconds
  std::vector<std::string> step_up_codes_;
  std::vector<std::string> controller_token_expires_{"3600"};
  std::vector<std::string> exchange_expires_{"3600"};
  std::vector<std::string> step_up_expires_{"300"};
  std::string profile_;
  std::function<int64_t()> clock_;
  DpopVerifier verifier_;
  std::vector<std::shared_ptr<RelayLink>> client_links_;
  std::shared_ptr<RelayPairing> pairing_;
  std::string instance_list_ = "[]";
  GovernanceRecords governance_;
};

// Fails the test with the offending text when any secret occurs in any of the texts.
void expect_no_secret(const std::vector<std::string>& secrets,
                      const std::vector<std::string>& texts);

} // namespace mirevolt::testing
