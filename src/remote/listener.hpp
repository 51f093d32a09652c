#pragma once
// The listening socket and the accept loop of a loopback or LAN server.
#include "base/result.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirevolt {

// An IPv4 listening socket (close-on-exec, SO_REUSEADDR, backlog 128) on 0.0.0.0 when
// `all_interfaces`, else 127.0.0.1. Port 0 takes an ephemeral port.
// The error is the system's text for the step that failed.
Result<boost::asio::ip::tcp::acceptor> remote_bind_listener(boost::asio::io_context& io,
                                                            uint16_t port, bool all_interfaces);

// Accepts until stopped; each connection's socket is close-on-exec (a terminal spawned
// meanwhile must not inherit it) and bound to a strand of its own. When the process is out of
// descriptors (or the system out of memory for sockets) it waits `kAcceptPause` before it
// tries again, instead of spinning on a listening socket that stays readable.
class Listener : public std::enable_shared_from_this<Listener> {
public:
  using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;
  Listener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor,
           OnAccept on_accept);
  void start();
  // Closes the listening socket and returns once it is closed; callable from any thread.
  void stop();
  uint16_t port() const { return port_; }

  static constexpr auto kAcceptPause = std::chrono::milliseconds(250);

private:
  void wait_next();
  void accept_ready();
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  OnAccept on_accept_;
  uint16_t port_ = 0;
};

} // namespace mirevolt
