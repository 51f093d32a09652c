/*
 * Serves canned HTTP replies on a loopback port for download tests, over TLS when given a
 * certificate. The constructor binds port 0 so the system picks a free port, loads TLS if asked,
 * and then starts the accept thread. Each accepted connection gets its own worker thread. The
 * worker reads one request, records its headers and looks up the reply for its path under the same
 * mutex, and then writes that reply or a 404, perhaps in pieces or followed by an open stall.
 * Routes can change while the server runs because lookups take the same lock. The destructor sets
 * stop_, wakes the blocked accept and joins every thread.
 */
#pragma once
// A loopback HTTP or HTTPS server for download tests: fixed raw answers per path, requests
// recorded, and answers that stop short, trickle or stall.
#include "base/process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirevolt::testing {

struct CannedReply {
  std::string raw;                      // status line, headers and body as sent
  bool stall = false;                   // keep the connection open without sending more
  std::chrono::milliseconds trickle{0}; // when set: sent in ten pieces this far apart
};

// The length override lets Content-Length announce more bytes than the body holds, so a reply can
// end short. Each line in extra_headers must end with "\r\n". Connection: close stops a client
// from reusing the connection.
inline CannedReply http_reply(int status, std::string body, std::string extra_headers = "",
                              std::optional<size_t> length = {}) {
  return {"HTTP/1.1 " + std::to_string(status) +
          " X\r\nContent-Length: " + std::to_string(length.value_or(body.size())) +
          "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body};
}

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl program.
inline bool make_test_certificate(const std::filesystem::path& dir) {
  auto r = run_process(
      {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "key.pem").string(),
                "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"}});
  return r.success();
}

class UpdateServer {
public:
  // With a directory holding cert.pem and key.pem the server speaks TLS.
  explicit UpdateServer(std::optional<std::filesystem::path> tls_dir = {}) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    // Port 0 lets the system choose; the real port is read back next and used by base().
    acceptor_.bind({ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (tls_dir) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file((*tls_dir / "cert.pem").string());
      tls_->use_private_key_file((*tls_dir / "key.pem").string(), boost::asio::ssl::context::pem);
    }
    // The thread starts last, so every member accept_loop uses is already set up.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~UpdateServer() {
    // accept() blocks, so after setting stop_ the destructor makes one connection of its own;
    // accept returns and the loop sees stop_. Errors are ignored because a loop that has already
    // ended does not need waking.
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    // The accept thread is joined first because it is the only thread that appends to workers_.
    accept_thread_.join();
    for (auto& t : workers_)
      t.join();
  }

  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  void route(const std::string& path, CannedReply reply) {
    std::lock_guard g(m_);
    routes_[path] = std::move(reply);
  }
  // Each request's header fields, lower-cased names.
  std::vector<std::map<std::string, std::string>> requests() {
    std::lock_guard g(m_);
    return requests_;
  }

private:
  void accept_loop() {
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // The wake-up connection from the destructor is dropped here without being served.
      if (ec || stop_) break;
      workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    if (tls_) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls_);
      boost::system::error_code ec;
      // After a failed handshake, for example when the client rejects the certificate, nothing is
      // read or recorded.
      stream.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) answer(stream);
    } else {
      answer(socket);
    }
  }

  template <class Stream> void answer(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    // Only the request line and headers are read; a request that fails to parse gets no reply.
    http::read(stream, buffer, req, ec);
    if (ec) return;
    CannedReply reply = http_reply(404, "");
    {
      std::lock_guard g(m_);
      std::map<std::string, std::string> fields;
      // Header names are lower-cased, and a repeated header keeps its last value.
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fields[name] = std::string(f.value());
      }
      // The ":path" key can't collide with a real header name because names can't contain a colon.
      fields[":path"] = std::string(req.target());
      requests_.push_back(std::move(fields));
      auto it = routes_.find(std::string(req.target()));
      if (it != routes_.end()) reply = it->second;
    }
    // With trickle set, the reply goes out in pieces of size/10+1 bytes, so at most ten writes. A
    // 95-byte reply goes as 10-byte pieces, the last one 5 bytes. Without trickle it is one write
    // followed by sleep_for(0).
    size_t piece = reply.trickle.count() ? reply.raw.size() / 10 + 1 : reply.raw.size();
    // Writing stops early on a write error or once the server is stopping.
    for (size_t at = 0; at < reply.raw.size() && !ec && !stop_; at += piece) {
      boost::asio::write(
          stream,
          boost::asio::buffer(reply.raw.data() + at, std::min(piece, reply.raw.size() - at)), ec);
      std::this_thread::sleep_for(reply.trickle);
    }
    // A stalled reply keeps the socket open, polling every 20 ms, until the destructor sets stop_.
    while (reply.stall && !stop_)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::optional<boost::asio::ssl::context> tls_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::map<std::string, CannedReply> routes_;
  std::vector<std::map<std::string, std::string>> requests_;
};

} // namespace mirevolt::testing
