/*
 * Runs a local TLS server on loopback that tests drive to answer HTTP requests and WebSocket
 * upgrades like the cloud service. The constructor builds test certificates, opens a listener and
 * installs route handlers; one acceptor thread then polls every listener and starts a worker
 * thread for each connection. Each worker parses requests, records them and asks dispatch for a
 * Reply, taken first from replies queued with script and otherwise from the matching route's
 * handler. The device, token, heartbeat and host-link handlers check headers, bodies and DPoP
 * proofs, issue bearer tokens bound to key thumbprints, and log tokens and proofs as secrets for
 * expect_no_secret. Shared state sits under m_, and cv_ wakes waiters.
 */
#include "support/cloud_standin.hpp"

#include "support/standin_text.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>

namespace mirevolt::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares with ASCII case folding through unsigned char, so bytes above 127 never reach tolower
// as negative values; the lengths must match first.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Drops any query and splits on every slash, keeping empty parts: "/a/b?x=1" gives "", "a", "b",
// and a trailing slash adds a final "".
std::vector<std::string> split_path(std::string_view target) {
  if (auto q = target.find('?'); q != target.npos) target = target.substr(0, q);
  std::vector<std::string> out;
  size_t pos = 0;
  // The <= lets an empty remainder after a final slash become its own empty segment.
  while (pos <= target.size()) {
    size_t slash = target.find('/', pos);
    out.emplace_back(target.substr(pos, slash == target.npos ? target.npos : slash - pos));
    if (slash == target.npos) break;
    pos = slash + 1;
  }
  return out;
}

// Matches segment by segment and needs equal counts; each "{}" captures the target's segment still
// percent-encoded, so "/api/instances/{}/heartbeat" against "/api/instances/i%201/heartbeat"
// yields ["i%201"].
std::optional<RouteParams> match(std::string_view pattern, std::string_view target) {
  auto p = split_path(pattern), t = split_path(target);
  if (p.size() != t.size()) return std::nullopt;
  RouteParams params;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == "{}")
      params.push_back(t[i]);
    else if (p[i] != t[i])
      return std::nullopt;
  }
  return params;
}

} // namespace

// Returns nothing both when the header is absent and when it appears more than once, so a caller
// needing exactly one treats both cases alike.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) {
      if (found) return std::nullopt;
      found = v;
    }
  return found;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& h) { return iequals(h.first, name); });
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Every refusal is a JSON object whose error names the failed check, for example {"error":"check
// failed: bearer"}.
Reply Reply::refuse(int status, std::string check) {
  return json(status, nlohmann::json{{"error", "check failed: " + check}}.dump());
}

CloudStandIn::CloudStandIn(ServerCert cert) {
  // mkdtemp fills in the X's in place, so the buffer must be writable; each server gets its own
  // folder for its certificates.
  char templ[] = "/tmp/mirevolt-cloud-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
  dir_ = templ;
  pki_ = make_test_pki(dir_);
  listeners_.push_back(open_listener(cert));
  // host() reports this first listener's port; ports added through add_listener are reported only
  // by that call.
  port_ = listeners_.front().port;
  install_device_routes();
  install_controller_routes();
  install_fleet_routes();
  install_instance_routes();
  install_governance_routes();
  // The acceptor starts last, so routes and the first listener exist before any connection is
  // served.
  acceptor_ = std::thread([this] { accept_loop(); });
}

CloudStandIn::Listener CloudStandIn::open_listener(ServerCert cert) {
  // Picks the certificate this listener presents; any value other than Localhost or OtherName gets
  // the one from the unknown authority.
  const LeafFiles& leaf = cert == ServerCert::Localhost   ? pki_.localhost
                          : cert == ServerCert::OtherName ? pki_.other_name
                                                          : pki_.unknown_ca;
  // Held by shared_ptr because each worker keeps the context alive through its own copy of the
  // Listener.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(leaf.cert.string());
  ctx->use_private_key_file(leaf.key.string(), ssl::context::pem);

  Listener l;
  l.ctx = ctx;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed port lets the kernel choose one; getsockname then reads the chosen port back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l.fd, 64) != 0 || ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("stand-in listener");
  l.port = ntohs(addr.sin_port);
  return l;
}

std::string CloudStandIn::add_listener(ServerCert cert) {
  Listener l = open_listener(cert);
  // accept_loop copies the listeners under the same lock, so the new one is polled from the next
  // round, within about 50 ms.
  std::lock_guard g(m_);
  listeners_.push_back(l);
  return "localhost:" + std::to_string(l.port);
}

CloudStandIn::~CloudStandIn() {
  // Shutdown order: set the flag and wake sleepers, join the acceptor so no new workers appear,
  // shut down open sockets and drop links to unblock reads, then join the workers.
  stopping_ = true;
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(m_);
    for (int fd : open_fds_)
      ::shutdown(fd, SHUT_RDWR);
    // A stalled link reads nothing, so it needs telling.
    for (auto& link : links_)
      link->drop();
    for (auto& link : client_links_)
      link->drop();
    // Swapping under the lock lets the joins run without holding m_, which each worker's finish
    // needs.
    workers.swap(workers_);
  }
  for (auto& t : workers)
    t.join();
  // Listening sockets are closed only after the acceptor has stopped polling them.
  for (auto& l : listeners_)
    ::close(l.fd);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string CloudStandIn::host() const {
  return "localhost:" + std::to_string(port_);
}

void CloudStandIn::accept_loop() {
  while (!stopping_) {
    std::vector<Listener> listeners;
    {
      std::lock_guard g(m_);
      // A copy is polled so that add_listener can append without the lock being held across poll.
      listeners = listeners_;
    }
    std::vector<pollfd> polls;
    for (auto& l : listeners)
      polls.push_back({l.fd, POLLIN, 0});
    // The 50 ms timeout bounds how long a set stopping_ goes unseen.
    if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      int fd = ::accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard g(m_);
      open_fds_.push_back(fd);
      // The listener is captured by value, so the worker keeps its TLS context and port.
      workers_.emplace_back([this, fd, l = listeners[i]] { serve(fd, l.ctx, l.port); });
    }
  }
}

bool CloudStandIn::sleep_unless_stopped(std::chrono::milliseconds d) {
  std::unique_lock g(m_);
  // Returns true when the full delay passed and false when shutdown cut it short.
  return !cv_.wait_for(g, d, [&] { return stopping_.load(); });
}

void CloudStandIn::serve(int fd, std::shared_ptr<void> ssl_ctx, uint16_t port) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  // The context arrives type-erased as shared_ptr<void> and is cast back here.
  auto& ctx = *std::static_pointer_cast<ssl::context>(ssl_ctx);
  ssl::stream<tcp::socket&> stream(sock, ctx);
  // Every exit path calls this, which removes the fd from open_fds_, so the destructor's shutdown
  // list holds only sockets still being served.
  auto finish = [&] {
    {
      std::lock_guard g(m_);
      std::erase(open_fds_, fd);
    }
    sock.close(ec);
  };
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return finish();
  // The client's SNI host name, or empty when none was sent; it is recorded once per connection
  // and on each request.
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  {
    std::lock_guard g(m_);
    ++connections_;
    sni_.push_back(sni ? sni : "");
  }
  boost::beast::flat_buffer buffer;
  while (!stopping_) {
    http::request_parser<http::string_body> parser;
    // A body over 16 MiB makes the read fail and ends the connection.
    parser.body_limit(16u << 20);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    auto& msg = parser.get();
    RecordedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();
    req.sni = sni ? sni : "";
    // The authority is this listener's own localhost:port, which handlers compare with the Host
    // header and use in proof URLs.
    req.authority = "localhost:" + std::to_string(port);
    // Dispatch runs before recording, so a waiter woken for a request also sees any state its
    // handler changed.
    Reply reply = dispatch(req);
    {
      std::lock_guard g(m_);
      requests_.push_back(req);
    }
    cv_.notify_all();
    // A 101 Answer turns this connection into a WebSocket; the link is named by the decoded last
    // path segment and gets the Authorization value after "Bearer ".
    if (reply.status == 101 && reply.action == Reply::Action::Answer) {
      boost::beast::websocket::stream<ssl::stream<tcp::socket&>&> ws(stream);
      ws.accept(msg, ec);
      if (ec) break;
      auto link = std::make_shared<RelayLink>("wss://" + req.authority + req.target,
                                              percent_decode(split_path(req.target).back()),
                                              req.header("Authorization")->substr(7));
      // A reply's own on_link takes the link; otherwise the link joins links_ and, when a pairing
      // is set, is added to it as a host.
      if (reply.on_link) {
        reply.on_link(link);
      } else {
        std::shared_ptr<RelayPairing> pairing;
        {
          std::lock_guard g(m_);
          links_.push_back(link);
          pairing = pairing_;
        }
        if (pairing) pairing->add_host(link);
      }
      cv_.notify_all();
      // The link holds the connection until it ends, and this worker then serves no more HTTP on
      // it.
      link->run(io, stream, sock);
      break;
    }
    // A delay cut short by shutdown ends the connection without replying.
    if (reply.delay.count() > 0 && !sleep_unless_stopped(reply.delay)) break;
    if (reply.action == Reply::Action::NoAnswer) {
      // NoAnswer keeps the connection silent until shutdown or until an hour passes.
      sleep_unless_stopped(std::chrono::hours(1));
      break;
    }
    if (reply.action == Reply::Action::Drop) break;
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    for (auto& [k, v] : reply.headers)
      res.insert(k, v);
    res.body() = reply.body;
    res.prepare_payload();
    // Keep-alive follows the request; a request without it ends the loop after this reply.
    res.keep_alive(msg.keep_alive());
    http::write(stream, res, ec);
    if (ec || !msg.keep_alive()) break;
  }
  finish();
}

void CloudStandIn::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard g(m_);
  routes_.push_back({std::move(method), std::move(pattern), std::move(handler), {}});
}

// Scripted replies queue on the route with the same method and pattern, or on a new route without
// a handler; dispatch serves them first, oldest first.
void CloudStandIn::script(std::string method, std::string pattern, Reply reply) {
  std::lock_guard g(m_);
  for (auto& r : routes_)
    if (r.method == method && r.pattern == pattern) {
      r.scripted.push_back(std::move(reply));
      return;
    }
  routes_.push_back({std::move(method), std::move(pattern), nullptr, {std::move(reply)}});
}

Reply CloudStandIn::dispatch(const RecordedRequest& req) {
  Handler handler;
  RouteParams params;
  {
    std::lock_guard g(m_);
    // Routes are tried in insertion order, and the first whose method and pattern match wins even
    // if a later one also matches.
    for (auto& r : routes_) {
      if (r.method != req.method) continue;
      auto m = match(r.pattern, req.target);
      if (!m) continue;
      if (!r.scripted.empty()) {
        Reply reply = std::move(r.scripted.front());
        r.scripted.pop_front();
        return reply;
      }
      // The handler is copied out so that it runs without m_, letting it call methods that lock.
      handler = r.handler;
      params = std::move(*m);
      break;
    }
  }
  // A matching route with no handler and no scripted replies left also gets 404.
  if (!handler) return Reply::refuse(404, "no route");
  return handler(req, params);
}

std::vector<RecordedRequest> CloudStandIn::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

std::vector<RecordedRequest> CloudStandIn::requests_to(std::string_view prefix) const {
  std::lock_guard g(m_);
  std::vector<RecordedRequest> out;
  // rfind at position 0 is a prefix test.
  for (const auto& r : requests_)
    if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

std::vector<std::string> CloudStandIn::sni_names() const {
  std::lock_guard g(m_);
  return sni_;
}

size_t CloudStandIn::connections() const {
  std::lock_guard g(m_);
  return connections_;
}

bool CloudStandIn::wait_requests(std::string_view prefix, size_t n,
                                 std::chrono::milliseconds limit) const {
  std::unique_lock g(m_);
  // Recounts requests with the prefix on each wake until there are at least n, and returns false
  // at the limit.
  return cv_.wait_for(g, limit, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](auto& r) {
             return r.target.rfind(prefix, 0) == 0;
           })) >= n;
  });
}

void CloudStandIn::register_key(const std::string& thumbprint, const std::string& instance_id) {
  std::lock_guard g(m_);
  instances_[thumbprint] = instance_id;
}

std::string CloudStandIn::issue_token(const std::string& thumbprint) {
  std::string token = random_token("tok-");
  std::lock_guard g(m_);
  // Texts queued by issue_tokens_as are used in order before random ones; every token issued is
  // listed as a secret.
  if (!chosen_tokens_.empty()) {
    token = std::move(chosen_tokens_.front());
    chosen_tokens_.pop_front();
  }
  tokens_[token] = thumbprint;
  secrets_.push_back(token);
  return token;
}

void CloudStandIn::issue_tokens_as(std::vector<std::string> texts) {
  std::lock_guard g(m_);
  chosen_tokens_.insert(chosen_tokens_.end(), texts.begin(), texts.end());
}

void CloudStandIn::set_clock(std::function<int64_t()> now_s) {
  std::lock_guard g(m_);
  clock_ = std::move(now_s);
}

int64_t CloudStandIn::now_s() const {
  std::function<int64_t()> clock;
  {
    std::lock_guard g(m_);
    clock = clock_;
  }
  // A clock given to set_clock replaces wall-clock seconds for the proofs' time checks.
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> CloudStandIn::secrets() const {
  std::lock_guard g(m_);
  return secrets_;
}

void CloudStandIn::add_secret(std::string s) {
  std::lock_guard g(m_);
  secrets_.push_back(std::move(s));
}

void CloudStandIn::add_code(const std::string& code, const std::string& instance_id,
                            std::optional<std::string> email, std::optional<std::string> name) {
  std::lock_guard g(m_);
  codes_[code] = {instance_id, std::move(email), std::move(name)};
}

void CloudStandIn::install_device_routes() {
  route("POST", "/api/device/exchange",
        [this](const RecordedRequest& r, const RouteParams&) { return device_exchange(r); });
  route("POST", "/api/device/token",
        [this](const RecordedRequest& r, const RouteParams&) { return device_token(r); });
  route("POST", "/api/instances/{}/heartbeat",
        [this](const RecordedRequest& r, const RouteParams& p) { return heartbeat(r, p); });
  route("GET", kHostLinkRoute,
        [this](const RecordedRequest& r, const RouteParams& p) { return host_link_check(r, p); });
}

Reply CloudStandIn::host_link_check(const RecordedRequest& req, const RouteParams& params) {
  // Checks run in order: Host, Upgrade, bearer token, instance in the path, then the DPoP proof,
  // each failure refused with its own status and name.
  if (req.header("Host") != req.authority) return Reply::refuse(400, "Host");
  auto upgrade = req.header("Upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return Reply::refuse(400, "upgrade");
  auto auth = req.header("Authorization");
  if (!auth || auth->rfind("Bearer ", 0) != 0) return Reply::refuse(401, "bearer");
  std::string token = auth->substr(7);
  std::string thumbprint, instance;
  {
    std::lock_guard g(m_);
    auto t = tokens_.find(token);
    if (t == tokens_.end()) return Reply::refuse(401, "unknown token");
    thumbprint = t->second;
    instance = instances_[thumbprint];
  }
  // The path segment is compared, after decoding, with the instance registered for the token's
  // key.
  if (percent_decode(params.at(0)) != instance) return Reply::refuse(404, "instance");
  auto proof = req.header("DPoP");
  // header() gives nothing for a repeated DPoP as well as a missing one, which is why the check
  // reads "one".
  if (!proof) return Reply::refuse(401, "one DPoP header");
  add_secret(*proof);
  // The proof must name GET and the wss URL of this listener and path, and must be bound to the
  // presented token.
  ProofCheck check =
      verifier_.verify(*proof, {"GET", "wss://" + req.authority + req.target, token, now_s()});
  if (!check.ok()) return Reply::refuse(401, check.failure);
  // The proof's key must be the key the token was issued to.
  if (check.thumbprint != thumbprint) return Reply::refuse(401, "proof key");
  Reply accept;
  accept.status = 101;
  return accept;
}

std::vector<std::shared_ptr<RelayLink>> CloudStandIn::host_links() const {
  std::lock_guard g(m_);
  return links_;
}

std::shared_ptr<RelayLink> CloudStandIn::wait_host_link(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  // n counts from 1: with n of 2 the second link is returned once two exist, or nullptr after the
  // limit.
  if (!cv_.wait_for(g, limit, [&] { return links_.size() >= n; })) return nullptr;
  return links_[n - 1];
}

ProofCheck CloudStandIn::check_reauth_response(const std::string& frame, const RelayLink& link) {
  auto v = nlohmann::ordered_json::parse(frame, nullptr, false);
  std::vector<std::string> names;
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      names.push_back(it.key());
  // ordered_json keeps the frame's own member order, so exactly these three in this order are
  // required.
  if (names != std::vector<std::string>{"challengeId", "proof", "relay"} ||
      v["relay"] != "reauth_response" || !v["proof"].is_string())
    return ProofCheck{"reauth_response frame", {}, {}};
  std::string proof = v["proof"];
  add_secret(proof);
  // No token is bound here; the proof must name GET and the link's URL.
  return verifier_.verify(proof, {"GET", link.url(), std::nullopt, now_s()});
}

Reply CloudStandIn::device_token(const RecordedRequest& req) {
  // A new token needs only a DPoP proof: no Authorization, no body, and a key already registered
  // by an exchange.
  if (req.header_count("Authorization") != 0) return Reply::refuse(400, "no Authorization");
  if (!req.body.empty()) return Reply::refuse(400, "empty body");
  auto proof = req.header("DPoP");
  if (!proof) return Reply::refuse(401, "one DPoP header");
  add_secret(*proof);
  ProofCheck check =
      verifier_.verify(*proof, {"POST", base_url() + "/api/device/token", std::nullopt, now_s()});
  if (!check.ok()) return Reply::refuse(401, check.failure);
  {
    std::lock_guard g(m_);
    // device_exchange is what maps a key's thumbprint to an instance here.
    if (!instances_.count(check.thumbprint)) return Reply::refuse(401, "unknown key");
  }
  std::string token = issue_token(check.thumbprint);
  nlohmann::json body{{"accessToken", token}};
  if (token_lifetime_) body["expiresIn"] = *token_lifetime_;
  return Reply::json(200, body.dump());
}

Reply CloudStandIn::heartbeat(const RecordedRequest& req, const RouteParams& params) {
  // Heartbeat is the reverse of the token route: a bearer token only and no DPoP.
  if (req.header_count("DPoP") != 0) return Reply::refuse(400, "no DPoP");
  auto auth = req.header("Authorization");
  if (!auth || auth->rfind("Bearer ", 0) != 0) return Reply::refuse(401, "bearer");
  std::string token = auth->substr(7);
  if (req.header("Content-Type") != "application/json") return Reply::refuse(400, "content type");
  std::string instance;
  {
    std::lock_guard g(m_);
    auto t = tokens_.find(token);
    if (t == tokens_.end()) return Reply::refuse(401, "unknown token");
    instance = instances_[t->second];
  }
  if (percent_decode(params.at(0)) != instance) return Reply::refuse(404, "instance");
  auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
  // These members are required in exactly this order, since ordered_json keeps the body's order;
  // extra, missing or reordered members are refused.
  static const std::vector<std::string> kMembers = {
      "appVersion",          "cloudDebugCapturedAt", "hostname",       "os",
      "relayBackoffSeconds", "relayConnected",       "relayLastError", "relayLastEventAt"};
  std::vector<std::string> members;
  if (body.is_object())
    for (auto it = body.begin(); it != body.end(); ++it)
      members.push_back(it.key());
  if (members != kMembers) return Reply::refuse(400, "body members");
  return Reply::json(200, "{}");
}

std::vector<std::string> member_names(const nlohmann::ordered_json& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      out.push_back(it.key());
  return out;
}

std::string random_token(std::string_view prefix) {
  // Each thread has one generator, seeded once from random_device, so worker threads share no
  // generator state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(prefix);
  // 62 is the length of kChars without its terminating null.
  for (int i = 0; i < 32; ++i)
    out += kChars[rng() % 62];
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' followed by fewer than two characters or by non-hex ones is copied through unchanged:
    // "%41" becomes "A", while "a%2" stays "a%2".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Reply CloudStandIn::device_exchange(const RecordedRequest& req) {
  // Exchange is the device's first call, so neither header is allowed; its proof travels in the
  // body.
  if (req.header_count("Authorization") != 0 || req.header_count("DPoP") != 0)
    return Reply::refuse(400, "no Authorization and no DPoP header");
  if (req.header("Content-Type") != "application/json") return Reply::refuse(400, "content type");
  auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
  using Names = std::vector<std::string>;
  // Member order counts here too, so a body listing publicKey before code is refused.
  if (member_names(body) != Names{"code", "keyThumbprint", "proof", "publicKey"})
    return Reply::refuse(400, "body members");
  const auto& jwk = body["publicKey"];
  if (member_names(jwk) != Names{"crv", "kty", "x", "y"} || jwk["crv"] != "P-256" ||
      jwk["kty"] != "EC" || !jwk["x"].is_string() || !jwk["y"].is_string() ||
      !body["code"].is_string() || !body["keyThumbprint"].is_string() || !body["proof"].is_string())
    return Reply::refuse(400, "member types");
  std::string proof = body["proof"];
  add_secret(proof);
  ProofCheck check =
      verifier_.verify(proof, {"POST", base_url() + "/api/device/exchange", std::nullopt, now_s()});
  if (!check.ok()) return Reply::refuse(401, check.failure);
  // The proof must be signed by the key the body presents, and the thumbprint must be its own.
  std::string body_thumb = jwk_thumbprint(jwk["x"].get<std::string>(), jwk["y"].get<std::string>());
  // The proof's key, the key in publicKey and keyThumbprint must all agree.
  if (check.thumbprint != body_thumb) return Reply::refuse(401, "proof key");
  if (body["keyThumbprint"] != body_thumb) return Reply::refuse(400, "keyThumbprint");
  CodeGrant grant;
  {
    std::lock_guard g(m_);
    auto it = codes_.find(body["code"].get<std::string>());
    if (it == codes_.end()) return Reply::refuse(401, "code");
    grant = it->second;
    codes_.erase(it); // one-time
    // The new key is bound to the code's instance before the token is issued, so later token and
    // heartbeat requests with it are accepted.
    instances_[body_thumb] = grant.instance_id;
  }
  std::string token = issue_token(body_thumb);
  nlohmann::json answer{{"instanceId", grant.instance_id}, {"accessToken", token}};
  if (grant.email) answer["email"] = *grant.email;
  if (grant.name) answer["name"] = *grant.name;
  if (token_lifetime_) answer["expiresIn"] = *token_lifetime_;
  return Reply::json(200, answer.dump());
}

void expect_no_secret(const std::vector<std::string>& secrets,
                      const std::vector<std::string>& texts) {
  for (const auto& s : secrets) {
    // Secrets shorter than 8 characters are skipped and never reported.
    if (s.size() < 8) continue;
    for (const auto& t : texts)
      EXPECT_EQ(t.find(s), std::string::npos) << "secret found in: " << t;
  }
}

} // namespace mirevolt::testing
