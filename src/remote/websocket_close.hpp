#pragma once
// Ending a WebSocket session with a close frame of our own.
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>

namespace mirevolt {

// Sends the close frame and calls `end` once it is out, or when `grace` has passed: a client
// that reads nothing never lets the frame out.
template <class Stream, class End>
void close_within(Stream& ws, boost::asio::steady_timer& timer,
                  const boost::beast::websocket::close_reason& reason, std::chrono::seconds grace,
                  End end) {
  ws.async_close(reason, [end](boost::beast::error_code) { end(); });
  timer.expires_after(grace);
  timer.async_wait([end](boost::beast::error_code ec) {
    if (!ec) end();
  });
}

// Drops the connection under a WebSocket stream at once, without a close frame.
template <class Stream> void drop_connection(Stream& ws) {
  boost::beast::error_code ec;
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  socket.shutdown(boost::asio::socket_base::shutdown_both, ec);
  socket.close(ec);
}

} // namespace mirevolt
