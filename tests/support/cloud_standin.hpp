#pragma once
// A loopback stand-in for the cloud service: HTTPS on 127.0.0.1 with a test PKI, every request
// recorded, every answer scriptable, and the device routes checking what the real service
// would check. Tests address it as localhost:<port>, so SNI and host-name checks run.
#include "support/dpop_verifier.hpp"
#include "support/relay_link.hpp"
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
  void set_token_lifetime(std::optional<int64_t> seconds) { token_lifetime_ = seconds; }
  void set_clock(std::function<int64_t()> now_s);
  int64_t now_s() const;
  DpopVerifier& verifier() { return verifier_; }

  // Every token issued and every key and proof seen.
  std::vector<std::string> secrets() const;
  void add_secret(std::string s);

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
  struct CodeGrant {
    std::string instance_id;
    std::optional<std::string> email, name;
  };
  std::map<std::string, CodeGrant> codes_;
  std::vector<std::string> secrets_;
  std::vector<std::shared_ptr<RelayLink>> links_;
  std::optional<int64_t> token_lifetime_ = 600;
  std::function<int64_t()> clock_;
  DpopVerifier verifier_;
};

// Fails the test with the offending text when any secret occurs in any of the texts.
void expect_no_secret(const std::vector<std::string>& secrets,
                      const std::vector<std::string>& texts);

} // namespace mirevolt::testing
