/*
 * Blocking Boost.Beast helpers for tests that talk to the remote host. http_call sends one
 * HTTP/1.1 request described by an HttpCall, optionally from a chosen local address, and returns
 * an HttpReply with lower-cased header names. The login helpers build form-encoded password posts
 * on top of it, raw_exchange sends bytes without any HTTP handling, and WsClient wraps one
 * synchronous WebSocket stream.
 */
#pragma once
// Beast HTTP and WebSocket clients for the remote host, on loopback, with read time limits so
// a fault shows as a failed expectation, not a hang.
#include "base/json.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirevolt::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// This sets SO_RCVTIMEO on the underlying descriptor, limiting how long each blocking receive
// system call waits.
inline void set_read_timeout(tcp::socket& s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// header returns an empty string for an absent name, so has() is the way to tell a missing header
// from an empty one.
struct HttpReply {
  int status = 0; // 0 when the connection failed or closed without an answer
  std::map<std::string, std::string> headers; // lower-case names; Set-Cookie joined by "\n"
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct HttpCall {
  http::verb method = http::verb::get;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> host; // default "127.0.0.1:{port}"
  std::string address = "127.0.0.1";
  std::string source; // the local address to connect from; empty: the system's choice
};

// Opens `socket` bound to `source` (when given) and connects it.
inline void connect_from(tcp::socket& socket, const std::string& source, const tcp::endpoint& to,
                         beast::error_code& ec) {
  socket.open(tcp::v4(), ec);
  if (!ec && !source.empty()) socket.bind({net::ip::make_address(source), 0}, ec);
  if (!ec) socket.connect(to, ec);
}

inline HttpReply http_call(uint16_t port, const HttpCall& call) {
  HttpReply reply;
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  connect_from(socket, call.source, {net::ip::make_address(call.address), port}, ec);
  // On any failure the reply keeps status 0 and no headers, which is how callers see that no
  // answer came.
  if (ec) return reply;
  set_read_timeout(socket, 20);
  http::request<http::string_body> req{call.method, call.target, 11};
  req.set(http::field::host, call.host.value_or("127.0.0.1:" + std::to_string(port)));
  for (const auto& [k, v] : call.headers)
    req.insert(k, v);
  req.body() = call.body;
  // prepare_payload sets Content-Length from the body, and it runs for every POST, so an empty
  // POST still carries Content-Length: 0.
  if (!call.body.empty() || call.method == http::verb::post) req.prepare_payload();
  http::write(socket, req, ec);
  if (ec) return reply;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // The body limit is set to 64 << 20 = 67108864 bytes, so large answers parse rather than fail.
  parser.body_limit(64u << 20);
  http::read(socket, buf, parser, ec);
  if (ec) return reply;
  auto res = parser.release();
  reply.status = static_cast<int>(res.result_int());
  // Lower-casing makes lookups case-insensitive, and a repeated field such as a second Set-Cookie
  // is appended to the same entry after "\n".
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto& slot = reply.headers[name];
    if (!slot.empty()) slot += "\n";
    slot += std::string(f.value());
  }
  reply.body = res.body();
  return reply;
}

inline HttpReply http_get(uint16_t port, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  // A plain GET with the default address and Host, carrying only the given headers.
  return http_call(port, {.target = target, .headers = std::move(headers)});
}

// Every byte is percent-encoded, so "a b" becomes "password=%61%20%62" and no character needs
// special form handling.
inline HttpCall login_call(const std::string& password) {
  std::string body = "password=";
  for (unsigned char c : password) {
    char buf[4];
    snprintf(buf, sizeof buf, "%%%02X", c);
    body += buf;
  }
  return {.method = http::verb::post,
          .target = "/login",
          .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
          .body = body};
}

inline HttpReply login_post(uint16_t port, const std::string& password,
                            std::optional<std::string> host = std::nullopt) {
  HttpCall call = login_call(password);
  call.host = std::move(host);
  return http_call(port, call);
}

// A login from the loopback address `source`.
inline HttpReply login_post_from(uint16_t port, const std::string& password,
                                 const std::string& source) {
  HttpCall call = login_call(password);
  call.source = source;
  return http_call(port, call);
}

// "mirevolt_session=…" from a successful login, or empty.
inline std::string session_cookie_of(const HttpReply& r) {
  // Everything before the first ';' is kept, dropping attributes such as Path. With no Set-Cookie,
  // find gives npos and the whole empty string is returned.
  std::string c = r.header("set-cookie");
  return c.substr(0, c.find(';'));
}

// A raw exchange: writes `request` as is and reads until the peer closes or 5 s pass.
inline std::string raw_exchange(uint16_t port, const std::string& request) {
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  set_read_timeout(socket, 5);
  net::write(socket, net::buffer(request), ec);
  std::string out;
  char buf[4096];
  // The loop ends on the first error from read_some and returns all bytes gathered until then. A
  // failed connect returns an empty string instead.
  for (;;) {
    size_t n = socket.read_some(net::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// WsClient owns its io_context and stream. connect must succeed before send or read, and
// last_error holds the error of the latest read only.
class WsClient {
public:
  WsClient() : ws_(io_) {}

  // The handshake's HTTP status (101 on success).
  int connect(uint16_t port, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers = {},
              const std::string& address = "127.0.0.1", int recv_buffer = 0,
              const std::string& source = "") {
    auto& sock = ws_.next_layer();
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    // A positive recv_buffer sets SO_RCVBUF before connecting; 0 keeps the system default.
    if (recv_buffer > 0) {
      setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof recv_buffer);
    }
    if (!source.empty()) sock.bind({net::ip::make_address(source), 0}, ec);
    sock.connect({net::ip::make_address(address), port}, ec);
    // Returning 0 here marks a TCP failure, kept apart from handshake failures below.
    if (ec) return 0;
    set_read_timeout(sock, 20);
    // The decorator puts the caller's headers, such as Cookie and Origin, on the upgrade request.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers)
        req.set(k, v);
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    status_ = static_cast<int>(res.result_int());
    body_ = res.body();
    // The result is 101 on success. When the upgrade fails, it is the server's status if one came
    // back, otherwise -1.
    return ec ? (status_ ? status_ : -1) : 101;
  }

  void send(const std::string& text) {
    beast::error_code ec;
    // Text or binary mode is a setting on the stream, so each send sets it again before writing.
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
  }
  void send_binary(const std::string& bytes) {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(net::buffer(bytes), ec);
  }

  // The next text frame; none at close, error or time-out.
  std::optional<std::string> read() {
    beast::flat_buffer buf;
    // ec_ is cleared first so last_error describes only this read. After a close frame,
    // close_reason() holds the peer's code.
    ec_ = {};
    ws_.read(buf, ec_);
    if (ec_) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  // This returns nothing both when no frame arrived and when the frame is not valid JSON.
  std::optional<json> read_json() {
    auto t = read();
    if (!t) return std::nullopt;
    auto p = parse_json(*t);
    if (!p) return std::nullopt;
    return std::move(*p);
  }

  const beast::error_code& last_error() const { return ec_; }
  websocket::close_reason close_reason() const { return ws_.reason(); }
  int status() const { return status_; }
  websocket::stream<tcp::socket>& stream() { return ws_; }

private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::error_code ec_;
  int status_ = 0;
  std::string body_;
};

} // namespace mirevolt::testing
