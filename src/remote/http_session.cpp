/*
 * Serves one accepted TCP connection as a coroutine loop of HTTP requests. Each request is read
 * under size and time limits, checked against the Host gate, then routed to the login form, the
 * terminal list, static files or a WebSocket upgrade that gives the raw socket to a terminal or
 * proxy session. The connection sits in the server's socket registry, so shutdown and password
 * changes can close it, and it holds a ConnectionTicket. Until a request carries a valid session
 * cookie or a login succeeds, it counts as pending, with a shorter deadline and a place it may
 * give up.
 */
#include "remote/http_session.hpp"

#include "base/paths.hpp"
#include "base/pool_call.hpp"
#include "base/record_json.hpp"
#include "pty/service.hpp"
#include "remote/client_address.hpp"
#include "remote/login.hpp"
#include "remote/password.hpp"
#include "remote/proxy_socket.hpp"
#include "remote/request_gates.hpp"
#include "remote/static_files.hpp"
#include "remote/terminal_socket.hpp"
#include "remote/websocket_handshake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mirevolt {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The deadline for a signed-in connection's first request, for a body after its headers, and for
// every response write.
constexpr auto kReadLimit = std::chrono::seconds(30);
constexpr auto kKeepAliveIdle = std::chrono::seconds(60);
// A connection that has not logged in has this long to send each whole request.
constexpr auto kPendingRequestLimit = std::chrono::seconds(10);
// The size of the first raw read of a pending connection, done before header parsing so the ticket
// can learn that a request has begun.
constexpr size_t kFirstRead = 4096;

// Content-Type is set only for a non-empty body. Keep-alive follows the request, and
// prepare_payload fills Content-Length.
HttpResponse plain(const HttpRequest& req, http::status status, std::string body = {},
                   std::string_view mime = "text/plain; charset=utf-8") {
  HttpResponse res{status, req.version()};
  if (!body.empty()) res.set(http::field::content_type, mime);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// Sets Content-Type again because plain skips it for an empty body, then adds the security
// headers.
HttpResponse page(const HttpRequest& req, std::string body, std::string_view mime) {
  HttpResponse res = plain(req, http::status::ok, std::move(body), mime);
  res.set(http::field::content_type, mime);
  remote_security_headers(res);
  return res;
}

HttpResponse redirect_login(const HttpRequest& req) {
  HttpResponse res = plain(req, http::status::found);
  res.set(http::field::location, "/login");
  return res;
}

// Example: "/ws/proxy?device_name=x" gives "/ws/proxy"; a target without '?' is returned whole.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

bool logged_in(const HttpRequest& req, RemoteServerState& state) {
  auto cookie = req.find(http::field::cookie);
  return cookie != req.end() && remote_session_valid(cookie->value(), state.sessions);
}

// Answers 401 without a valid session, else JSON whose "host" is name:port, such as "box:3210",
// beside the terminal summaries.
HttpResponse terminals(const HttpRequest& req, RemoteServerState& state) {
  if (!logged_in(req, state)) return plain(req, http::status::unauthorized);
  ordered_json body;
  body["host"] = state.host_name + ":" + std::to_string(state.port);
  body["terminals"] = json_value(terminal_summaries(*state.app_state));
  HttpResponse res = plain(req, http::status::ok, dump_json(body), "application/json");
  return res;
}

// Chooses between 405 and 404 for a method other than GET: a route that exists answers method not
// allowed.
bool known_path(std::string_view path) {
  return path == "/login" || path == "/api/terminals" || path.starts_with("/ws/terminal/") ||
         path == "/ws/proxy" || find_static_file(path).has_value();
}

// Percent-decodes one path segment; none for a bad escape, "/" or invalid UTF-8.
std::optional<std::string> path_segment(std::string_view s) {
  std::string out;
  // Example: "ab%20c" becomes "ab c"; a raw '/' or a '%' followed by fewer than two characters
  // gives none.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '/') return std::nullopt;
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c))
                 ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                : (std::tolower(c) - 'a' + 10))
                 : -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Owned by shared pointers: the coroutine holds one through run, while closer_ reaches the session
// only through a weak pointer, so a session that has already ended is skipped.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  // The peer address stays empty when the endpoint cannot be read; it keys both the admission
  // ticket and the login client address.
  HttpSession(net::ip::tcp::socket socket, RemoteServerStatePtr state)
      : stream_(std::move(socket)), state_(std::move(state)) {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_address_ = peer.address().to_string();
  }

  void start() {
    std::weak_ptr<HttpSession> weak = weak_from_this();
    auto executor = stream_.get_executor();
    // closer_ posts to the stream's executor, so close runs on the session's strand whichever
    // thread calls it.
    closer_ = [weak, executor] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->close();
      });
    };
    // Without a registry id the connection is closed before any read, and no ticket is asked for.
    registry_id_ = state_->sockets.add(closer_);
    if (!registry_id_) return close();
    // A request already waiting in the socket has begun: it does not make way for a newcomer.
    beast::error_code ec;
    bool sending = stream_.socket().available(ec) > 0 && !ec;
    // admit may refuse. A granted ticket is held until close, or until an upgrade moves it into
    // the WebSocket session.
    ticket_ = state_->connections->admit(peer_address_, closer_, sending);
    if (!ticket_) return close();
    net::co_spawn(executor, run(shared_from_this()), net::detached);
  }

private:
  // Takes self by value, so the session outlives every suspension in serve.
  static net::awaitable<void> run(std::shared_ptr<HttpSession> self) { co_await self->serve(); }

  net::awaitable<void> serve() {
    beast::error_code ec;
    bool first = true;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kRemoteHeaderLimit);
      parser.body_limit(kRemoteBodyLimit);
      // Example: a pending connection gets 10 s for each request; a signed-in one gets 30 s for
      // its first request and 60 s of idle time before each later one.
      stream_.expires_after(!signed_in_ ? kPendingRequestLimit
                            : first     ? kReadLimit
                                        : kKeepAliveIdle);
      first = false;
      if (!signed_in_) {
        // Until the first bytes of its request arrive, a pending connection may make way.
        if (buffer_.size() == 0) {
          // Runs only on an empty buffer, because leftover bytes of a pipelined request already
          // count as a begun request. Any error here, the timeout included, ends the loop.
          size_t n = co_await stream_.async_read_some(buffer_.prepare(kFirstRead),
                                                      net::redirect_error(net::use_awaitable, ec));
          buffer_.commit(n);
          if (ec) break;
        }
        // Marks the ticket as sending, so this connection no longer gives up its place;
        // sending(false) after each response undoes it.
        sending(true);
      }
      co_await http::async_read_header(stream_, buffer_, parser,
                                       net::redirect_error(net::use_awaitable, ec));
      if (!ec && !parser.is_done()) {
        // A signed-in connection gets a fresh 30 s for the body, while a pending one keeps its
        // single 10 s deadline across headers and body.
        if (signed_in_) stream_.expires_after(kReadLimit);
        co_await http::async_read(stream_, buffer_, parser,
                                  net::redirect_error(net::use_awaitable, ec));
      }
      // Headers or a body over the limit get a bare status with keep-alive off, and then the
      // connection ends.
      if (ec == http::error::header_limit) {
        co_await refuse(http::status::request_header_fields_too_large);
        break;
      }
      if (ec == http::error::body_limit) {
        co_await refuse(http::status::payload_too_large);
        break;
      }
      if (ec) break;
      HttpRequest req = parser.release();

      HostGateInputs gate = host_gate_inputs(*state_);
      // Checked before cookies and routes, so a disallowed Host reaches no handler, and its answer
      // closes the connection.
      if (!host_allowed(req[http::field::host], gate)) {
        HttpResponse res = plain(req, http::status::forbidden, "Host not allowed");
        res.keep_alive(false);
        co_await write(res);
        break;
      }

      // A valid session cookie on any request promotes a pending connection.
      if (!signed_in_)
        if (auto key = session_of(req)) mark_signed_in(std::move(*key));
      if (!registry_id_) break; // the server stopped meanwhile

      std::string_view path = path_of(req.target());
      // After a successful upgrade the coroutine returns without close, because the socket now
      // belongs to the WebSocket session; a refused upgrade ends the connection.
      if (path.starts_with("/ws/terminal/")) {
        if (co_await upgrade_terminal(std::move(req), gate)) co_return;
        break;
      }
      if (path == "/ws/proxy") {
        if (co_await upgrade_proxy(std::move(req), gate)) co_return;
        break;
      }
      HttpResponse res = co_await respond(req, gate);
      // A failed write or a response without keep-alive ends the loop. Otherwise the connection
      // goes back to not sending, so a pending one may again give up its place while idle.
      if (!co_await write(res) || !res.keep_alive()) break;
      sending(false);
    }
    close();
  }

  // /login accepts GET and POST; every other route here answers only GET. Without a session, "/"
  // and "/remote" redirect to /login, while other static files are served without a session check.
  net::awaitable<HttpResponse> respond(const HttpRequest& req, const HostGateInputs& gate) {
    std::string_view path = path_of(req.target());
    if (path == "/login") {
      if (req.method() == http::verb::get)
        co_return page(req, login_page(), "text/html; charset=utf-8");
      if (req.method() == http::verb::post) co_return co_await login(req, gate);
      co_return plain(req, http::status::method_not_allowed);
    }
    if (req.method() != http::verb::get) {
      co_return plain(req, known_path(path) ? http::status::method_not_allowed
                                            : http::status::not_found);
    }
    if (path == "/api/terminals") co_return terminals(req, *state_);
    if ((path == "/" || path == "/remote") && !logged_in(req, *state_))
      co_return redirect_login(req);
    auto file = find_static_file(path);
    if (!file) co_return plain(req, http::status::not_found);
    co_return page(req, std::move(file->body), file->mime);
  }

  net::awaitable<HttpResponse> login(const HttpRequest& req, const HostGateInputs& gate) {
    // Before the form and the limiter: a page elsewhere must not lock the user out.
    if (login_from_elsewhere(header_of(req, http::field::origin),
                             header_of(req, http::field::referer), header_of(req, "sec-fetch-site"),
                             gate))
      co_return plain(req, http::status::forbidden, "Cross-site login refused");
    // A missing Content-Type goes in as none; read_login_form supplies the status and error used
    // when no password comes out.
    auto ct = req.find(http::field::content_type);
    auto form = read_login_form(
        ct == req.end() ? std::nullopt : std::optional<std::string_view>(ct->value()), req.body());
    if (!form.password) co_return plain(req, static_cast<http::status>(form.status), form.error);
    // The limiter's client key is built from the peer address, the cf-connecting-ip header and
    // tunnel_only.
    const std::string client = login_client_address(
        peer_address_, header_of(req, "cf-connecting-ip"), state_->tunnel_only);
    // reserve refuses a locked-out client before any hash work starts.
    if (!state_->login_attempts.reserve(client))
      co_return page(req, login_page(kLockedOutMessage), "text/html; charset=utf-8");
    // A copy taken now, so a password change during the check does not affect this attempt; with
    // no stored hash every attempt fails.
    std::optional<std::string> stored = state_->password_hash.copy();
    // bcrypt is CPU work anyone who reaches the server can start: in the login lane, which
    // refuses at once when full. A refused check never ran, so it is not counted.
    // A named local, not a temporary in the co_await: GCC 12 frees a capturing lambda
    // temporary of a co_await expression at the wrong address.
    std::function<bool()> check = [stored = std::move(stored),
                                   password = std::move(*form.password)] {
      return stored && remote_password_matches(password, *stored);
    };
    Result<bool> checked =
        co_await run_on_pool<bool>(*state_->logins, std::move(check), net::use_awaitable);
    // The check fails when the login pool refuses it. The reservation is then released, so the
    // attempt is not counted, and the answer is 503 with Retry-After 1.
    if (!checked) {
      state_->login_attempts.release(client);
      HttpResponse busy = page(req, login_page(kSignInBusyMessage), "text/html; charset=utf-8");
      busy.result(http::status::service_unavailable);
      busy.set(http::field::retry_after, "1");
      co_return busy;
    }
    // The reservation is kept here, so a wrong password counts against the client.
    if (!*checked)
      co_return page(req, login_page(kWrongPasswordMessage), "text/html; charset=utf-8");
    state_->login_attempts.succeeded(client);
    auto token = state_->sessions.create(state_->session_expiry_secs);
    // A session that cannot be created is answered the same way as a wrong password.
    if (!token) co_return page(req, login_page(kWrongPasswordMessage), "text/html; charset=utf-8");
    // Ties this connection to the new session as well, so ending that session also ends this
    // connection.
    if (auto key = state_->sessions.key_of(*token)) mark_signed_in(std::move(*key));
    HttpResponse res = plain(req, http::status::see_other);
    res.set(http::field::location, "/");
    // The cookie is Secure in tunnel-only mode, or when the Host header shows the request came
    // through the tunnel.
    bool secure = state_->secure_cookie || via_tunnel(req[http::field::host], gate);
    res.set(http::field::set_cookie, session_cookie(*token, state_->session_expiry_secs, secure));
    remote_security_headers(res);
    co_return res;
  }

  // True when the connection now belongs to a terminal socket.
  net::awaitable<bool> upgrade_terminal(HttpRequest req, const HostGateInputs& gate) {
    if (auto refusal = websocket_handshake_problem(req))
      co_return co_await refuse_upgrade(req, static_cast<http::status>(refusal->status),
                                        refusal->body);
    // The id is the rest of the path after "/ws/terminal/", percent-decoded.
    auto id = path_segment(path_of(req.target()).substr(std::string_view("/ws/terminal/").size()));
    if (!id) co_return co_await refuse_upgrade(req, http::status::bad_request, "Invalid URL");
    std::optional<std::string> owner;
    // Refusals come in this order: a handshake problem, a bad id, 401 or 403 from the gate, then
    // 404 when the terminal cannot be subscribed.
    http::status refused = upgrade_gate(req, gate, owner);
    auto sub =
        refused == http::status::ok ? subscribe_terminal(*state_->app_state, *id) : std::nullopt;
    if (refused == http::status::ok && !sub) refused = http::status::not_found;
    if (refused != http::status::ok) co_return co_await refuse_upgrade(req, refused);
    // hand_over comes before release_socket, so the registry entry and the stream deadline no
    // longer act on the socket once it is handed on.
    hand_over();
    run_terminal_socket(stream_.release_socket(), std::move(req), state_, std::move(*id),
                        std::move(*sub), std::move(*owner), std::move(ticket_));
    co_return true;
  }

  // True when the connection now belongs to a proxy socket.
  net::awaitable<bool> upgrade_proxy(HttpRequest req, const HostGateInputs& gate) {
    if (auto refusal = websocket_handshake_problem(req))
      co_return co_await refuse_upgrade(req, static_cast<http::status>(refusal->status),
                                        refusal->body);
    // A query that does not decode is answered with 400 and its error text.
    auto query = read_query(req.target());
    if (!query)
      co_return co_await refuse_upgrade(req, http::status::bad_request,
                                        "Failed to deserialize query string: " + query.error());
    std::optional<std::string> owner;
    if (http::status refused = upgrade_gate(req, gate, owner); refused != http::status::ok)
      co_return co_await refuse_upgrade(req, refused);
    // device_name falls back to "Remote client" when the query lacks it.
    auto device = query->find("device_name");
    ProxyClientInfo client{
        .device_name = device == query->end() ? "Remote client" : device->second,
        .ip = peer_address_,
        .owner = std::move(*owner),
        .connection = std::move(ticket_),
    };
    hand_over();
    run_proxy_socket(stream_.release_socket(), std::move(req), state_, std::move(client));
    co_return true;
  }

  // The login session behind an upgrade (`owner`), or the refusal: 401 without one, then 403
  // for an Origin the gate does not accept.
  http::status upgrade_gate(const HttpRequest& req, const HostGateInputs& gate,
                            std::optional<std::string>& owner) {
    // Example: a request with no cookie gets 401 even when its Origin would pass.
    owner = session_of(req);
    if (!owner) return http::status::unauthorized;
    if (!origin_allowed(origin_of(req), gate)) return http::status::forbidden;
    return http::status::ok;
  }

  net::awaitable<bool> refuse_upgrade(const HttpRequest& req, http::status status,
                                      std::string body = {}) {
    // Keep-alive follows the request, but every caller ends the connection afterwards, since this
    // returns false.
    HttpResponse res = plain(req, status, std::move(body));
    co_await write(res);
    co_return false;
  }

  // The WebSocket session registers the connection itself, with its own limits.
  void hand_over() {
    // Once removed from the registry, close_all no longer reaches this object, and expires_never
    // stops the stream timer from acting on the released socket.
    if (registry_id_) state_->sockets.remove(*registry_id_);
    registry_id_.reset();
    stream_.expires_never();
  }

  std::optional<std::string> session_of(const HttpRequest& req) {
    auto cookie = req.find(http::field::cookie);
    if (cookie == req.end()) return std::nullopt;
    return remote_session_key(cookie->value(), state_->sessions);
  }

  template <class Field>
  static std::optional<std::string_view> header_of(const HttpRequest& req, Field field) {
    if (auto o = req.find(field); o != req.end()) return o->value();
    return std::nullopt;
  }
  static std::optional<std::string_view> origin_of(const HttpRequest& req) {
    return header_of(req, http::field::origin);
  }

  // Used when no request was parsed, so it answers in HTTP/1.1 (version 11) with the connection
  // closing.
  net::awaitable<void> refuse(http::status status) {
    HttpResponse res{status, 11};
    res.keep_alive(false);
    res.prepare_payload();
    co_await write(res);
  }

  // Each write gets 30 s, and any error, the timeout included, yields false.
  net::awaitable<bool> write(HttpResponse& res) {
    beast::error_code ec;
    stream_.expires_after(kReadLimit);
    co_await http::async_write(stream_, res, net::redirect_error(net::use_awaitable, ec));
    co_return !ec;
  }

  // Only a pending connection reports this state; after sign-in the ticket is left alone.
  void sending(bool now_sending) {
    if (ticket_ && !signed_in_) (*ticket_)->sending(now_sending);
  }

  // From now on the connection belongs to the login session `key`: it ends with it, like the
  // sockets opened with it, instead of keeping its place for its idle time.
  void mark_signed_in(std::string key) {
    // A repeated key only updates the ticket. A new key moves the registry entry under that owner,
    // so ending that session closes this connection.
    signed_in_ = true;
    if (ticket_) (*ticket_)->logged_in();
    if (key == owner_) return;
    owner_ = std::move(key);
    if (registry_id_) state_->sockets.remove(*registry_id_);
    registry_id_ = state_->sockets.add(closer_, owner_);
    if (!registry_id_) close();
  }

  // Safe to repeat: registry removal is guarded and socket errors are ignored. Dropping the ticket
  // frees this connection's place.
  void close() {
    if (registry_id_) state_->sockets.remove(*registry_id_);
    registry_id_.reset();
    beast::error_code ec;
    stream_.socket().shutdown(net::socket_base::shutdown_both, ec);
    stream_.socket().close(ec);
    ticket_.reset();
  }

  beast::tcp_stream stream_;
  RemoteServerStatePtr state_;
  beast::flat_buffer buffer_;
  std::string peer_address_;
  // Empty once closed or handed over; serve checks it after each request to notice that the server
  // has stopped.
  std::optional<uint64_t> registry_id_;
  std::function<void()> closer_;
  std::string owner_; // the login session the connection belongs to, once it has one
  std::optional<ConnectionTicket> ticket_; // this connection's place among the server's
  bool signed_in_ = false;
};

} // namespace

// start's coroutine holds the shared pointer, which keeps the session alive after this returns.
void run_http_session(net::ip::tcp::socket socket, RemoteServerStatePtr state) {
  std::make_shared<HttpSession>(std::move(socket), std::move(state))->start();
}

} // namespace mirevolt
