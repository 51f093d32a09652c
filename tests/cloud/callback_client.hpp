#pragma once
// A plain HTTP/1.1 client for the loopback callback servers: one kept-alive connection, raw
// requests, bounded reads so a fault shows as a failed expectation rather than a hang.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <string>

namespace mirevolt::testing {

struct CallbackReply {
  int status = 0; // 0: no answer
  boost::beast::http::response<boost::beast::http::string_body> response;
  std::string body;
  std::string header(const std::string& name) const { return std::string(response[name]); }
};

class CallbackConnection {
public:
  explicit CallbackConnection(uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    connected_ = !ec;
    timeval tv{10, 0};
    if (connected_) setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return connected_; }

  CallbackReply request(const std::string& method, const std::string& target) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    CallbackReply reply;
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(raw), ec);
    if (ec) return reply;
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.skip(method == "HEAD");
    http::read(socket_, buffer_, parser, ec);
    if (ec) return reply;
    reply.response = parser.release();
    reply.status = static_cast<int>(reply.response.result_int());
    reply.body = reply.response.body();
    return reply;
  }
  CallbackReply get(const std::string& target) { return request("GET", target); }

  // True when the server closed the connection (end of stream) within the read limit.
  bool closed_by_server() {
    char byte;
    boost::system::error_code ec;
    size_t n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
  }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

// What a sign-in command answered: where its callback server listens and the nonce it wants.
struct StartedSignIn {
  std::string nonce;
  uint16_t port = 0;
  std::string callback(const std::string& code, const std::string& more = "") const {
    return "/auth/callback?nonce=" + nonce + "&code=" + code + more;
  }
};

inline CallbackReply callback_get(uint16_t port, const std::string& target) {
  CallbackConnection c(port);
  return c.get(target);
}

inline bool port_refuses(uint16_t port) {
  return !CallbackConnection(port).connected();
}

} // namespace mirevolt::testing
