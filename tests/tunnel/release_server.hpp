#pragma once
// A loopback HTTP server for download tests: fixed answers by exact target, a redirect, an
// HTML 404 for everything else, a body sent slowly, and one that stalls after its headers.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirevolt::testing {

class ReleaseServer {
public:
  enum class Pace { Whole, Slow, Stall };
  struct Route {
    int status = 200;
    std::string body;
    std::string location; // a redirect when set
    Pace pace = Pace::Whole;
  };

  ReleaseServer() {
    namespace net = boost::asio;
    acceptor_.open(net::ip::tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    // Port 0 lets the system choose a free port; port_ reads it back so tests reach the server
    // through port() or base().
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~ReleaseServer() {
    {
      std::lock_guard g(m_);
      stopping_ = true;
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (auto& s : sockets_)
        ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    cv_.notify_all();
    accept_thread_.join();
    // The accept thread is already joined, so threads_ no longer grows. The list is taken out
    // under m_ and joined outside it, because serve threads lock m_ while they finish.
    std::vector<std::thread> threads;
    {
      std::lock_guard g(m_);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      t.join();
  }

  void route(const std::string& target, Route r) {
    std::lock_guard g(m_);
    routes_[target] = std::move(r);
  }
  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(acceptor_.get_executor());
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      std::lock_guard g(m_);
      // Checked under m_ so that a socket accepted while the destructor runs is neither kept nor
      // served.
      if (ec || stopping_) return;
      sockets_.push_back(socket);
      // The thread captures the shared_ptr, so the socket lives as long as its serve call even
      // apart from sockets_.
      threads_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buf;
    http::request<http::empty_body> req;
    boost::system::error_code ec;
    http::read(socket, buf, req, ec);
    if (ec) return;
    // Only requests whose head parsed are counted, so a connection closed before a full request
    // leaves requests() unchanged.
    ++requests_;
    Route r;
    {
      std::lock_guard g(m_);
      auto it = routes_.find(std::string(req.target()));
      if (it != routes_.end())
        r = it->second;
      else
        r = {.status = 404,
             .body = "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>\n"};
    }
    // Only 200 and 302 get their own reason phrase; any other status is sent as Not Found.
    // Connection: close means each connection carries one exchange.
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.status == 200   ? "OK"
                        : r.status == 302 ? "Found"
                                          : "Not Found") +
                       "\r\nConnection: close\r\nContent-Type: " +
                       (r.status == 404 ? "text/html" : "application/octet-stream") + "\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    // A stalled route announces 64 << 20 bytes, that is 67,108,864, and sends none of them, so a
    // client waits for a body until the destructor closes the socket.
    size_t length = r.pace == Pace::Stall ? (64u << 20) : r.body.size();
    head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    if (ec) return;
    if (r.pace == Pace::Stall) {
      std::unique_lock g(m_);
      cv_.wait(g, [&] { return stopping_; });
      return;
    }
    if (r.pace == Pace::Whole) {
      boost::asio::write(socket, boost::asio::buffer(r.body), ec);
      return;
    }
    // Slow: ten pieces over about a second and a half.
    size_t piece = r.body.size() / 10 + 1;
    for (size_t at = 0; at < r.body.size() && !ec; at += piece) {
      boost::asio::write(
          socket, boost::asio::buffer(r.body.data() + at, std::min(piece, r.body.size() - at)), ec);
      std::unique_lock g(m_);
      // Each piece is followed by a 150 ms pause, which ends early and ends the response once
      // stopping_ is set.
      if (cv_.wait_for(g, std::chrono::milliseconds(150), [&] { return stopping_; })) return;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::atomic<int> requests_{0};
};

} // namespace mirevolt::testing
