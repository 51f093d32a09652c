/*
 * Plays the relay's end of a TLS WebSocket link with hand-built frames. Test threads call the
 * public actions, which build a frame and hand a closure to post(): before run() the closure waits
 * in early_, afterwards it goes to the io_context, so actions reach the link's thread in call
 * order. On that thread queue() and write_next() write one Out at a time, while read_more(),
 * parse() and on_frame() take the peer's frames apart, answer pings and closes, and keep or
 * forward text. What tests read is guarded by m_ and signalled on cv_.
 */
#include "support/relay_link.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace mirevolt::testing {

namespace asio = boost::asio;

// Builds a final, unmasked frame with the length in its shortest form: a 300-byte payload gives
// 126 then 0x01 0x2c, and 70000 bytes gives 127 then eight big-endian bytes.
std::string ws_frame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i)
      f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff);
  }
  f.append(payload);
  return f;
}

// Holding m_ keeps run() from moving early_ onto the context between the check and the push; once
// finish() sets closed_, actions are dropped.
void RelayLink::post(std::function<void()> fn) {
  std::lock_guard g(m_);
  if (closed_) return;
  if (!io_) {
    early_.push_back(std::move(fn));
    return;
  }
  asio::post(*io_, std::move(fn));
}

void RelayLink::send_text(std::string text) {
  post([this, f = ws_frame(1, text)] { queue({f}); });
}

void RelayLink::send_msg(const std::string& client, const std::string& channel,
                         const nlohmann::json& payload) {
  send_json({{"relay", "msg"}, {"clientId", client}, {"channel", channel}, {"payload", payload}});
}

void RelayLink::send_binary(std::string bytes) {
  post([this, f = ws_frame(2, bytes)] { queue({f}); });
}

void RelayLink::close(uint16_t code, std::string reason) {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xff);
  payload += reason;
  // sent_close_ tells on_frame that the peer's close is an answer, so it goes straight to the TLS
  // shutdown instead of echoing.
  post([this, f = ws_frame(8, payload)] {
    sent_close_ = true;
    queue({f});
  });
}

void RelayLink::close_without_code() {
  post([this] {
    sent_close_ = true;
    queue({ws_frame(8, "")});
  });
}

void RelayLink::drop() {
  post([this] { queue({"", true}); });
}

// The 2-byte header promises 100 payload bytes, but only 38 follow before the socket closes.
void RelayLink::half_frame_then_drop() {
  std::string f = ws_frame(1, std::string(100, 'x'));
  post([this, half = f.substr(0, 40)] { queue({half, true}); });
}

void RelayLink::send_text_of_size(size_t bytes) {
  post([this, bytes] { queue({ws_frame(1, std::string(bytes, 'x'))}); });
}

// A read already pending still completes, but its data is discarded and no further read starts.
void RelayLink::stall() {
  post([this] { stalled_ = true; });
}

std::optional<std::string> RelayLink::next_frame(std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  if (!cv_.wait_for(g, limit, [&] { return !received_.empty(); })) return std::nullopt;
  std::string f = std::move(received_.front());
  received_.pop_front();
  return f;
}

std::vector<std::string> RelayLink::frames() {
  std::lock_guard g(m_);
  return all_;
}

size_t RelayLink::pings() {
  std::lock_guard g(m_);
  return pings_;
}

bool RelayLink::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  return cv_.wait_for(g, limit, [&] { return closed_; });
}

bool RelayLink::closed() {
  std::lock_guard g(m_);
  return closed_;
}

std::optional<uint16_t> RelayLink::peer_close_code() {
  std::lock_guard g(m_);
  return peer_close_;
}

// Actions posted before this run first, in their order, because they are moved onto the context
// under m_ before any later post can reach it.
void RelayLink::run(asio::io_context& io, asio::ssl::stream<asio::ip::tcp::socket&>& tls,
                    asio::ip::tcp::socket& socket) {
  tls_ = &tls;
  socket_ = &socket;
  {
    std::lock_guard g(m_);
    io_ = &io;
    for (auto& fn : early_)
      asio::post(io, std::move(fn));
    early_.clear();
  }
  // The link lives until its socket closes, even while it reads nothing.
  guard_.emplace(asio::make_work_guard(io));
  read_more();
  io.restart();
  io.run();
  finish();
}

void RelayLink::shutdown_tls() {
  tls_->async_shutdown([this](const boost::system::error_code&) { close_socket(); });
}

void RelayLink::close_socket() {
  boost::system::error_code ignored;
  socket_->close(ignored);
  guard_.reset();
}

void RelayLink::queue(Out out) {
  out_.push_back(std::move(out));
  if (!writing_) write_next();
}

// The front Out is removed only in the completion handler, because the buffer points into it. An
// empty Out writes nothing and, with drop_after, closes the socket.
void RelayLink::write_next() {
  if (out_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  Out& next = out_.front();
  if (next.bytes.empty()) {
    if (next.drop_after) {
      close_socket();
    }
    out_.pop_front();
    return write_next();
  }
  asio::async_write(*tls_, asio::buffer(next.bytes),
                    [this](const boost::system::error_code& ec, size_t) {
                      bool drop = out_.front().drop_after;
                      bool shutdown = out_.front().close_after;
                      out_.pop_front();
                      if (ec || drop) return close_socket();
                      if (shutdown) return shutdown_tls();
                      write_next();
                    });
}

void RelayLink::read_more() {
  if (stalled_) return;
  tls_->async_read_some(asio::buffer(chunk_),
                        [this](const boost::system::error_code& ec, size_t n) {
                          if (ec) return close_socket();
                          if (stalled_) return;
                          in_.append(chunk_, n);
                          parse();
                          read_more();
                        });
}

// Consumes whole frames from the front of in_ and leaves a partial one for the next read. Example:
// 0x81 0x85, four mask bytes and five payload bytes make a final 5-byte text frame starting at pos
// 6.
void RelayLink::parse() {
  while (!closing_) {
    if (in_.size() < 2) return;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(in_[i]); };
    bool fin = byte(0) & 0x80;
    uint8_t op = byte(0) & 0x0f;
    bool masked = byte(1) & 0x80;
    uint64_t len = byte(1) & 0x7f;
    size_t pos = 2;
    if (len == 126) {
      if (in_.size() < 4) return;
      len = (uint64_t(byte(2)) << 8) | byte(3);
      pos = 4;
    } else if (len == 127) {
      if (in_.size() < 10) return;
      len = 0;
      for (size_t i = 2; i < 10; ++i)
        len = (len << 8) | byte(i);
      pos = 10;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (in_.size() < pos + 4) return;
      for (int i = 0; i < 4; ++i)
        mask[i] = byte(pos + i);
      pos += 4;
    }
    if (in_.size() < pos + len) return;
    std::string payload = in_.substr(pos, len);
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    in_.erase(0, pos + len);
    on_frame(op, fin, std::move(payload));
  }
}

// Pings are counted and echoed as pongs unless stalled. A close records the peer's code when its
// payload has at least two bytes. Opcode 0 appends to the current message, any other opcode starts
// one, and on FIN only text is kept or forwarded.
void RelayLink::on_frame(uint8_t op, bool fin, std::string payload) {
  if (op == 9) {
    {
      std::lock_guard g(m_);
      ++pings_;
    }
    if (!stalled_) queue({ws_frame(10, payload)});
    return;
  }
  if (op == 10) return;
  if (op == 8) {
    {
      std::lock_guard g(m_);
      if (payload.size() >= 2)
        peer_close_ = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
    }
    // The handshake ends with both TLS close alerts, as the peer's teardown expects.
    closing_ = true;
    if (sent_close_)
      shutdown_tls();
    else
      queue({ws_frame(8, payload.substr(0, 2)), false, true});
    return;
  }
  if (op != 0) {
    message_op_ = op;
    message_.clear();
  }
  message_ += payload;
  if (!fin) return;
  if (message_op_ == 1 && forward_) {
    forward_(message_);
  } else if (message_op_ == 1) {
    std::lock_guard g(m_);
    received_.push_back(message_);
    all_.push_back(message_);
  }
  cv_.notify_all();
  message_.clear();
}

// ended_ is exchanged out before it is called, so it runs at most once.
void RelayLink::finish() {
  {
    std::lock_guard g(m_);
    closed_ = true;
    io_ = nullptr;
  }
  cv_.notify_all();
  if (auto ended = std::exchange(ended_, nullptr)) ended();
  forward_ = nullptr;
}

void RelayLink::forward_to(std::function<void(const std::string&)> fn,
                           std::function<void()> ended) {
  forward_ = std::move(fn);
  ended_ = std::move(ended);
}

} // namespace mirevolt::testing
