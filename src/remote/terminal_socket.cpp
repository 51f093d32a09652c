#include "remote/terminal_socket.hpp"

#include "base/base64.hpp"
#include "base/json.hpp"
#include "remote/client_message.hpp"
#include "remote/websocket_close.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <vector>

namespace mirevolt {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Error answers waiting to be written; the next frame is not read while this many wait.
constexpr size_t kMaxPendingErrors = 16;

class TerminalSocket : public std::enable_shared_from_this<TerminalSocket> {
public:
  TerminalSocket(net::ip::tcp::socket socket, RemoteServerStatePtr state, std::string id,
                 TerminalSubscription sub, std::string owner)
      : ws_(std::move(socket)), state_(std::move(state)), id_(std::move(id)),
        owner_(std::move(owner)), feed_(std::move(sub)), close_timer_(ws_.get_executor()) {}

  void start(HttpRequest req) {
    ws_.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(60), true});
    ws_.read_message_max(kTerminalSocketMessageMax);
    // One frame per message: a large output frame is not cut into many small ones.
    ws_.auto_fragment(false);
    // Registered before the handshake is answered: a stop that follows the answer finds it.
    std::weak_ptr<TerminalSocket> weak = weak_from_this();
    auto executor = ws_.get_executor();
    registry_id_ = state_->sockets.add(
        [weak, executor] {
          net::post(executor, [weak] {
            if (auto self = weak.lock()) self->close_for_stop();
          });
        },
        owner_);
    ws_.async_accept(req,
                     [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

private:
  void on_accept(beast::error_code ec) {
    if (ec) return end();
    accepted_ = true;
    // The server stopped while the handshake was answered: this socket ends as the others do.
    if (!registry_id_ || stop_requested_) return close_for_stop();
    beast::get_lowest_layer(ws_).socket().set_option(net::ip::tcp::no_delay(true), ec);
    std::weak_ptr<TerminalSocket> weak = weak_from_this();
    auto executor = ws_.get_executor();
    feed_->set_waker([weak, executor] {
      auto self = weak.lock();
      if (!self || self->wake_posted_.exchange(true)) return;
      net::post(executor, [weak] {
        if (auto s = weak.lock()) s->pump();
      });
    });
    read_next();
    pump();
  }

  void pump() {
    wake_posted_ = false;
    if (ended_) return;
    if (writing_) {
      // A viewer stuck in a write that stopped holding the terminal is cut off.
      if (feed_->lagged()) end();
      return;
    }
    write_next();
  }

  // The next frame: error answers first, then what the feed holds. One write at a time, so
  // the feed hands out output only as fast as the connection takes it.
  void write_next() {
    if (ended_) return;
    out_raw_ = 0;
    if (!errors_.empty()) {
      out_ = std::move(errors_.front());
      errors_.pop_front();
      if (paused_ && errors_.size() < kMaxPendingErrors) resume_read();
      return write_out();
    }
    for (;;) {
      FeedItem item = feed_->next();
      switch (item.kind) {
      case FeedItem::Kind::Empty:
        writing_ = false;
        return;
      case FeedItem::Kind::Snapshot:
        if (item.bytes.empty()) continue;
        out_ = terminal_snapshot_frame(base64_encode(item.bytes));
        break;
      case FeedItem::Kind::Output:
      case FeedItem::Kind::Skip: // fell behind other viewers: the reset and the replay buffer
        out_ = terminal_output_frame(base64_encode(item.bytes));
        break;
      case FeedItem::Kind::Exit:
        out_ = std::string(kTerminalExitFrame);
        break;
      // Stalled for too long (cut off: the page starts again with a fresh snapshot), or the
      // terminal's record is gone and everything was sent.
      case FeedItem::Kind::Lag:
      case FeedItem::Kind::Closed:
        return end();
      }
      out_raw_ = item.bytes.size();
      return write_out();
    }
  }

  void write_out() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end();
      if (self->out_raw_) self->feed_->sent(self->out_raw_);
      self->write_next();
    });
  }

  void send_error(std::string message) {
    errors_.push_back(terminal_error_frame(message));
    if (!writing_) write_next();
  }

  void read_next() {
    if (ended_) return;
    if (errors_.size() >= kMaxPendingErrors) {
      paused_ = true;
      return;
    }
    ws_.async_read(
        in_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void resume_read() {
    paused_ = false;
    read_next();
  }

  void on_read(beast::error_code ec) {
    if (ec) return end();
    if (!ws_.got_text()) {
      in_.consume(in_.size());
      return read_next();
    }
    std::string text = beast::buffers_to_string(in_.data());
    in_.consume(in_.size());
    auto read = read_client_message(text);
    if (!read) {
      send_error(std::move(read).error());
      return read_next();
    }
    if (auto* resize = std::get_if<TerminalResize>(&*read)) {
      if (auto done = pty_resize(*state_->app_state, id_, resize->rows, resize->cols); !done)
        send_error(std::move(done).error());
      return read_next();
    }
    auto& input = std::get<TerminalInput>(*read);
    if (input.bytes.empty()) return read_next();
    // The terminal's writer queues what the program has not taken yet, so this never blocks.
    if (auto done = pty_write(*state_->app_state, id_, input.bytes); !done)
      send_error(std::move(done).error());
    read_next();
  }

  // Stop of the server or a password change: a close frame, then the connection goes.
  void close_for_stop() {
    if (ended_) return;
    if (!accepted_) {
      stop_requested_ = true;
      return;
    }
    close_within(
        ws_, close_timer_,
        websocket::close_reason(websocket::close_code::going_away, "Remote access stopped"),
        std::chrono::seconds(3), [self = shared_from_this()] { self->end(); });
  }

  // Ends without a close frame of our own; the terminal is left as it is.
  void end() {
    if (ended_) return;
    ended_ = true;
    if (registry_id_) state_->sockets.remove(*registry_id_);
    feed_.reset();
    close_timer_.cancel();
    drop_connection(ws_);
  }

  websocket::stream<beast::tcp_stream> ws_;
  RemoteServerStatePtr state_;
  std::string id_;
  std::string owner_;
  std::optional<TerminalSubscription> feed_;
  net::steady_timer close_timer_;
  beast::flat_buffer in_;
  std::string out_;    // the frame being written
  size_t out_raw_ = 0; // the terminal bytes it carries
  std::deque<std::string> errors_;
  std::optional<uint64_t> registry_id_;
  std::atomic<bool> wake_posted_{false};
  bool writing_ = false;
  bool paused_ = false;
  bool ended_ = false;
  bool accepted_ = false;
  bool stop_requested_ = false;
};

} // namespace

namespace {

constexpr std::string_view kDataTail = "\"}";

std::string data_frame(std::string_view type, std::string_view base64) {
  std::string f;
  f.reserve(base64.size() + type.size() + 24);
  (f += R"({"type":")") += type;
  (f += R"(","data":")") += base64;
  f += kDataTail;
  return f;
}

} // namespace

std::string terminal_output_frame(std::string_view base64) {
  return data_frame("output", base64);
}

std::string terminal_snapshot_frame(std::string_view base64) {
  return data_frame("snapshot", base64);
}

std::string terminal_error_frame(std::string_view message) {
  return R"({"type":"error","message":)" + dump_json(json(std::string(message))) + "}";
}

void run_terminal_socket(net::ip::tcp::socket socket, HttpRequest upgrade,
                         RemoteServerStatePtr state, std::string term_id,
                         TerminalSubscription subscription, std::string owner,
                         std::optional<ConnectionTicket> connection) {
  // The connection's place is given back when the session is gone.
  std::shared_ptr<TerminalSocket> session(
      new TerminalSocket(std::move(socket), std::move(state), std::move(term_id),
                         std::move(subscription), std::move(owner)),
      [connection = std::move(connection)](TerminalSocket* s) { delete s; });
  session->start(std::move(upgrade));
}

} // namespace mirevolt
