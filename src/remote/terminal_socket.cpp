#include "remote/terminal_socket.hpp"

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
        owner_(std::move(owner)), receiver_(std::move(sub.receiver)),
        close_timer_(ws_.get_executor()) {
    if (!sub.snapshot.empty()) batch_.push_back(terminal_snapshot_frame(sub.snapshot));
    if (sub.exited) batch_.emplace_back(kTerminalExitFrame);
  }

  void start(HttpRequest req) {
    ws_.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(60), true});
    ws_.read_message_max(kTerminalSocketMessageMax);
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
    std::weak_ptr<TerminalSocket> weak = weak_from_this();
    auto executor = ws_.get_executor();
    receiver_->set_waker([weak, executor] {
      auto self = weak.lock();
      if (!self) return;
      // One wake per item sent: the count of unread items tells a viewer stuck in a write
      // that it is already cut off.
      ++self->unread_;
      if (self->wake_posted_.exchange(true)) return;
      net::post(executor, [weak] {
        if (auto s = weak.lock()) s->pump();
      });
    });
    read_next();
    pump();
  }

  // Takes every item the channel holds and writes them back to back.
  void pump() {
    wake_posted_ = false;
    if (ended_) return;
    if (writing_) {
      // The lag rule holds while a write waits on a slow client, too.
      if (unread_ > static_cast<int64_t>(kTerminalChannelCapacity)) end();
      return;
    }
    for (;;) {
      auto r = receiver_->try_recv();
      if (r.status == RecvStatus::Item) {
        --unread_;
        if (r.item->kind == RemoteTerminalEvent::Kind::Output)
          add_terminal_output(batch_, sent_, r.item->data);
        else
          batch_.emplace_back(kTerminalExitFrame);
      } else if (r.status == RecvStatus::Empty) {
        break;
      } else {
        // Lagged, or the terminal's record is gone and everything queued was taken.
        if (r.status == RecvStatus::Closed && !batch_.empty()) {
          closing_after_batch_ = true;
          break;
        }
        return end();
      }
    }
    write_next();
  }

  void write_next() {
    if (ended_) return;
    std::string* next = nullptr;
    if (sent_ < batch_.size()) {
      next = &batch_[sent_];
    } else {
      batch_.clear();
      sent_ = 0;
      if (!errors_.empty()) {
        batch_.push_back(std::move(errors_.front()));
        errors_.pop_front();
        next = &batch_[0];
        if (paused_ && errors_.size() < kMaxPendingErrors) resume_read();
      }
    }
    if (!next) {
      writing_ = false;
      if (closing_after_batch_) return end();
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(*next), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end();
      ++self->sent_;
      self->write_next();
      if (!self->writing_) self->pump();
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
    receiver_.reset();
    close_timer_.cancel();
    drop_connection(ws_);
  }

  websocket::stream<beast::tcp_stream> ws_;
  RemoteServerStatePtr state_;
  std::string id_;
  std::string owner_;
  std::optional<BroadcastReceiver<RemoteTerminalEvent>> receiver_;
  net::steady_timer close_timer_;
  beast::flat_buffer in_;
  std::vector<std::string> batch_; // frames being written, in order
  size_t sent_ = 0;
  std::deque<std::string> errors_;
  std::optional<uint64_t> registry_id_;
  std::atomic<bool> wake_posted_{false};
  std::atomic<int64_t> unread_{0};
  bool writing_ = false;
  bool paused_ = false;
  bool ended_ = false;
  bool closing_after_batch_ = false;
  bool accepted_ = false;
  bool stop_requested_ = false;
};

} // namespace

namespace {

constexpr std::string_view kOutputHead = R"({"type":"output","data":")";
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

void add_terminal_output(std::vector<std::string>& frames, size_t first_unsent,
                         std::string_view base64, size_t max_frame) {
  if (frames.size() > first_unsent) {
    std::string& last = frames.back();
    bool joinable =
        last.starts_with(kOutputHead) && last.size() > kOutputHead.size() + kDataTail.size() &&
        last[last.size() - kDataTail.size() - 1] != '=' && last.size() + base64.size() <= max_frame;
    if (joinable) {
      last.insert(last.size() - kDataTail.size(), base64);
      return;
    }
  }
  frames.push_back(terminal_output_frame(base64));
}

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
