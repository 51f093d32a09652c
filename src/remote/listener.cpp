#include "remote/listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirevolt {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

} // namespace

Result<tcp::acceptor> remote_bind_listener(net::io_context& io, uint16_t port,
                                           bool all_interfaces) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(os_error(errno));
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
  auto fail = [&](int code) {
    ::close(fd);
    return failure(os_error(code));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
  if (::listen(fd, 128) != 0) return fail(errno);
  boost::system::error_code ec;
  tcp::acceptor acceptor(net::make_strand(io));
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) return fail(ec.value());
  acceptor.non_blocking(true, ec);
  if (ec) {
    acceptor.close(ec);
    return failure(os_error(ec.value()));
  }
  return acceptor;
}

Listener::Listener(net::io_context& io, tcp::acceptor acceptor, OnAccept on_accept)
    : io_(io), acceptor_(std::move(acceptor)), pause_(acceptor_.get_executor()),
      on_accept_(std::move(on_accept)) {
  boost::system::error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
}

void Listener::start() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->wait_next(); });
}

void Listener::stop() {
  auto executor = acceptor_.get_executor();
  auto close = [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->pause_.cancel();
  };
  auto* strand = executor.target<net::strand<net::io_context::executor_type>>();
  if (strand && strand->running_in_this_thread()) return close();
  // The port is free once stop returns: a start or a bind that follows finds it so, and
  // nothing connects after the stop has answered.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  net::post(executor, [close, closed] {
    close();
    closed->set_value();
  });
  // A stopped runtime never runs the close; its end closes the socket instead.
  done.wait_for(std::chrono::seconds(5));
}

void Listener::wait_next() {
  acceptor_.async_wait(tcp::acceptor::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (ec == net::error::operation_aborted || !self->acceptor_.is_open())
                           return;
                         if (ec) {
                           self->pause_.expires_after(kAcceptPause);
                           self->pause_.async_wait([self](boost::system::error_code) {
                             if (self->acceptor_.is_open()) self->wait_next();
                           });
                           return;
                         }
                         self->accept_ready();
                       });
}

void Listener::accept_ready() {
  // A batch at a time, so a flood of connections does not hold this thread.
  for (int batch = 0; batch < 64; ++batch) {
    // Asio's accept leaves the descriptor inheritable; accept4 sets close-on-exec atomically.
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return wait_next();
      // EMFILE, ENFILE, ENOBUFS, ENOMEM and anything unforeseen: the pending connection stays
      // queued and the socket stays readable, so waiting on it again would spin.
      pause_.expires_after(kAcceptPause);
      pause_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && self->acceptor_.is_open()) self->accept_ready();
      });
      return;
    }
    tcp::socket socket(net::make_strand(io_));
    boost::system::error_code assign_ec;
    socket.assign(tcp::v4(), fd, assign_ec);
    if (assign_ec) {
      ::close(fd);
      continue;
    }
    on_accept_(std::move(socket));
  }
  wait_next();
}

} // namespace mirevolt
