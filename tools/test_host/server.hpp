#pragma once
// The test host's HTTP and WebSocket server on 127.0.0.1: the embedded front end with the bridge
// script, one socket per page carrying invokes, plug-in calls and events, and the test controls.
#include "app/app_handle.hpp"
#include "app/dispatcher.hpp"
#include "controls.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace mirevolt::test_host {

class PageSocket;

class Server : public std::enable_shared_from_this<Server> {
public:
  Server(boost::asio::io_context& io, Dispatcher& dispatcher, AppHandlePtr app,
         HostControls& controls);

  // Binds an ephemeral loopback port and starts accepting; answers the port.
  uint16_t start();
  // Sends an event to every connected page; callable from any thread.
  void deliver_event(const std::string& event, const json& payload);
  // A terminal's output, paced like the window: `taken` runs once every page has it written.
  void deliver_output(const std::string& event, const json& payload, std::function<void()> taken);

  // Used by the sessions (on the io thread).
  boost::asio::io_context& io() { return io_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  AppHandle& app() { return *app_; }
  HostControls& controls() { return controls_; }
  void add_socket(const std::shared_ptr<PageSocket>& s) { sockets_.insert(s); }
  void remove_socket(const std::shared_ptr<PageSocket>& s) { sockets_.erase(s); }
  size_t socket_count() const { return sockets_.size(); }

private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Dispatcher& dispatcher_;
  AppHandlePtr app_;
  HostControls& controls_;
  std::set<std::shared_ptr<PageSocket>> sockets_;
};

} // namespace mirevolt::test_host
