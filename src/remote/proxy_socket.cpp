#include "remote/proxy_socket.hpp"

#include "base/base64.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "pty/service.hpp"
#include "remote/clients.hpp"
#include "remote/dispatcher.hpp"
#include "remote/form_query.hpp"
#include "remote/login.hpp"
#include "remote/proxy_message.hpp"
#include "remote/websocket_close.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

namespace mirevolt {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kSlowCloseGrace = std::chrono::seconds(5);
constexpr auto kStopCloseGrace = std::chrono::seconds(3);

// Replies of the invokes, waiting for the socket. Any thread may push; the session's strand pops.
// The text held is capped: a push that would pass the cap is refused and marks the queue
// overflowed.
class OutgoingQueue {
public:
  enum class Push { Queued, Overflow, Closed };

  explicit OutgoingQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  Push push(std::string frame) {
    {
      std::lock_guard g(m_);
      if (closed_) return Push::Closed;
      if (bytes_ + frame.size() > kProxyOutgoingLimit) {
        overflowed_ = true;
      } else {
        bytes_ += frame.size();
        frames_.push_back(std::move(frame));
      }
    }
    wake_();
    return overflowed() ? Push::Overflow : Push::Queued;
  }
  std::optional<std::string> pop() {
    std::lock_guard g(m_);
    if (frames_.empty()) return std::nullopt;
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= f.size();
    return f;
  }
  bool overflowed() {
    std::lock_guard g(m_);
    return overflowed_;
  }
  // Later pushes are dropped; what is held goes.
  void close() {
    std::lock_guard g(m_);
    closed_ = true;
    frames_.clear();
    bytes_ = 0;
  }

private:
  std::function<void()> wake_;
  std::mutex m_;
  std::deque<std::string> frames_;
  size_t bytes_ = 0;
  bool overflowed_ = false;
  bool closed_ = false;
};

// The client's place in `AppState::remote_clients`: inserted and announced at the start,
// removed and announced when this ends, whichever way the session ends.
class ClientRegistration {
public:
  ClientRegistration(RemoteServerState& server, std::string id, std::shared_ptr<RemoteClient> c)
      : state_(server.app_state), app_(server.app), id_(std::move(id)),
        device_name_(c->device_name) {
    state_->remote_clients.lock()->insert_or_assign(id_, c);
    json payload = json(remote_client_info(id_, *c));
    if (app_) emit_logged(*app_, "client-connected", payload);
    state_->remote_events.send(remote_event_message("client-connected", payload));
  }
  ~ClientRegistration() {
    state_->remote_clients.lock()->erase(id_);
    json payload{{"clientId", id_}, {"deviceName", device_name_}};
    if (app_) emit_logged(*app_, "client-disconnected", payload);
    state_->remote_events.send(remote_event_message("client-disconnected", payload));
  }
  ClientRegistration(const ClientRegistration&) = delete;
  ClientRegistration& operator=(const ClientRegistration&) = delete;

  const std::string& id() const { return id_; }

private:
  AppStatePtr state_;
  AppHandlePtr app_;
  std::string id_;
  std::string device_name_;
};

// One terminal stream listen: its place in the terminal's feed, framed as the event's payload.
struct Forwarder {
  std::optional<TerminalSubscription> feed; // none once stopped
  bool is_data = false;
  std::string head; // the event frame up to its payload
  uint64_t generation = 0;
};

// Inline commands waiting for the one running; the socket is not read while this many wait.
constexpr size_t kMaxOrderedInvokes = 1024;

// A session's inline commands, run one after the other by one task on the remote lane.
class OrderedInvokes {
public:
  // True when no task runs them now: the caller starts one.
  bool add(ProxyMessage m) {
    std::lock_guard g(m_);
    waiting_.push_back(std::move(m));
    return !std::exchange(running_, true);
  }
  // The lane refused the task: what waits is answered with `error`, and the next command
  // starts a task again.
  void refused(OutgoingQueue& replies, const std::string& error) {
    std::deque<ProxyMessage> dropped;
    {
      std::lock_guard g(m_);
      dropped.swap(waiting_);
      running_ = false;
    }
    for (auto& m : dropped)
      replies.push(proxy_error_reply(m.id, command_refused_text(m.cmd, error)));
  }
  size_t size() {
    std::lock_guard g(m_);
    return waiting_.size();
  }
  // The task: runs them in turn until none waits; `resume` once fewer than half the cap wait.
  void run(OutgoingQueue& replies, const AppStatePtr& state, const AppHandlePtr& app,
           const std::function<void()>& resume) {
    for (;;) {
      ProxyMessage m;
      {
        std::lock_guard g(m_);
        if (waiting_.empty()) {
          running_ = false;
          return;
        }
        m = std::move(waiting_.front());
        waiting_.pop_front();
        if (waiting_.size() == kMaxOrderedInvokes / 2) resume();
      }
      Result<json> r = remote_dispatch_now(state, app, m.cmd, m.args);
      if (replies.push(r ? proxy_result_reply(m.id, *r) : proxy_error_reply(m.id, r.error())) ==
          OutgoingQueue::Push::Closed) {
        std::lock_guard g(m_);
        waiting_.clear();
      }
    }
  }

private:
  std::mutex m_;
  std::deque<ProxyMessage> waiting_;
  bool running_ = false;
};

std::string event_head(std::string_view name) {
  return R"({"event":)" + dump_json(json(std::string(name))) + R"(,"payload":)";
}
constexpr std::string_view kEventTail = R"(,"type":"event"})";

class ProxySocket : public std::enable_shared_from_this<ProxySocket> {
public:
  ProxySocket(net::ip::tcp::socket socket, RemoteServerStatePtr state, ProxyClientInfo client)
      : ws_(std::move(socket)), state_(std::move(state)), client_(std::move(client)),
        close_timer_(ws_.get_executor()) {}

  void start(HttpRequest req) {
    ws_.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(60), true});
    ws_.read_message_max(kProxySocketMessageMax);
    // One frame per message: a large output frame is not cut into many small ones.
    ws_.auto_fragment(false);
    ws_.async_accept(req,
                     [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

private:
  // Runs `fn` on the session's strand while the session lives.
  template <class F> auto on_strand(F fn) {
    return [weak = weak_from_this(), executor = ws_.get_executor(), fn]() {
      net::post(executor, [weak, fn] {
        if (auto self = weak.lock()) fn(*self);
      });
    };
  }

  void on_accept(beast::error_code ec) {
    if (ec) return end();
    beast::get_lowest_layer(ws_).socket().set_option(net::ip::tcp::no_delay(true), ec);
    registry_id_ =
        state_->sockets.add(on_strand([](ProxySocket& s) { s.close_for_stop(); }), client_.owner);
    if (!registry_id_) return end();
    auto id = new_remote_client_id();
    if (!id) return end();

    queue_ =
        std::make_shared<OutgoingQueue>([weak = weak_from_this(), executor = ws_.get_executor()] {
          auto self = weak.lock();
          if (!self || self->pump_posted_.exchange(true)) return;
          net::post(executor, [weak] {
            if (auto s = weak.lock()) s->pump();
          });
        });
    // Subscribed before the client is registered, so it receives its own "client-connected".
    events_.emplace(state_->app_state->remote_events.subscribe());
    events_->set_waker([weak = weak_from_this(), executor = ws_.get_executor()] {
      auto self = weak.lock();
      if (!self || self->pump_posted_.exchange(true)) return;
      net::post(executor, [weak] {
        if (auto s = weak.lock()) s->pump();
      });
    });

    auto record = std::make_shared<RemoteClient>();
    record->kick = on_strand([](ProxySocket& s) { s.on_kick(); });
    record->device_name = client_.device_name;
    record->ip = client_.ip;
    record->connected_at = unix_now();
    registration_.emplace(*state_, *id, record);

    read_next();
    pump();
  }

  static int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Writes the next frame when the socket is free: the kick frame first, then, in turn,
  // command replies, remote events and the terminal forwarders. Remote events and terminal
  // output are taken only when the socket is free, so a client that reads slowly skips the
  // events it fell behind on, and its terminals' feeds hold what it has not taken yet.
  void pump() {
    pump_posted_ = false;
    if (ended_ || writing_ || closing_) return;
    if (queue_->overflowed()) return too_slow();
    if (kick_pending_) {
      kick_pending_ = false;
      closing_ = true;
      return write(std::string(kProxyKickFrame), true);
    }
    for (int turn = 0; turn < 3; ++turn) {
      source_ = (source_ + 1) % 3;
      std::optional<std::string> next;
      if (source_ == 0)
        next = queue_->pop();
      else if (source_ == 1)
        next = next_event();
      else if (next_output())
        return;
      if (next) return write(std::move(*next), false);
    }
  }

  std::optional<std::string> next_event() {
    for (;;) {
      auto r = events_->try_recv();
      if (r.status == RecvStatus::Item) return std::move(*r.item);
      if (r.status != RecvStatus::Lagged) return std::nullopt;
    }
  }

  // Writes the next frame of the forwarders, taken round the listens from the last one served;
  // false when none has anything.
  bool next_output() {
    if (listens_.empty()) return false;
    auto it = listens_.upper_bound(last_listen_);
    for (size_t n = listens_.size(); n > 0; --n, ++it) {
      if (it == listens_.end()) it = listens_.begin();
      last_listen_ = it->first;
      size_t bytes = 0;
      if (auto frame = next_frame(it->second, bytes)) {
        out_listen_ = it->first;
        out_generation_ = it->second.generation;
        write(std::move(*frame), false, bytes);
        return true;
      }
    }
    return false;
  }

  // A forwarder's next frame, none when its feed holds nothing now; `bytes` gets the terminal
  // bytes it carries.
  static std::optional<std::string> next_frame(Forwarder& f, size_t& bytes) {
    while (f.feed) {
      FeedItem item = f.feed->next();
      bytes = item.bytes.size();
      switch (item.kind) {
      case FeedItem::Kind::Empty:
        return std::nullopt;
      case FeedItem::Kind::Snapshot:
      case FeedItem::Kind::Output:
      case FeedItem::Kind::Lag: // the reset and the replay buffer, then live output again
      case FeedItem::Kind::Skip:
        if (item.bytes.empty()) continue;
        return f.head + '"' + base64_encode(item.bytes) + '"' + std::string(kEventTail);
      case FeedItem::Kind::Exit:
        // The exit ends both streams; the exit stream announces it.
        f.feed.reset();
        if (!f.is_data) return f.head + "null" + std::string(kEventTail);
        return std::nullopt;
      case FeedItem::Kind::Closed:
        f.feed.reset();
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  void write(std::string frame, bool then_end, size_t terminal_bytes = 0) {
    writing_ = true;
    out_ = std::move(frame);
    out_raw_ = terminal_bytes;
    ws_.text(true);
    ws_.async_write(net::buffer(out_),
                    [self = shared_from_this(), then_end](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec || then_end) return self->end();
                      self->written();
                      self->pump();
                    });
  }

  // A forwarder's frame went out: its feed may hand out more.
  void written() {
    if (!out_raw_) return;
    auto it = listens_.find(out_listen_);
    if (it != listens_.end() && it->second.generation == out_generation_ && it->second.feed)
      it->second.feed->sent(out_raw_);
    out_raw_ = 0;
  }

  void read_next() {
    if (ended_) return;
    ws_.async_read(
        in_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return end();
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      if (auto message = read_proxy_message(text)) handle(std::move(*message));
    } else {
      in_.consume(in_.size());
    }
    if (reading_held()) {
      reading_paused_ = true;
      return;
    }
    read_next();
  }

  void handle(ProxyMessage m) {
    if (m.type == "invoke") return invoke(std::move(m));
    if (!m.event) return;
    if (m.type == "listen" &&
        (m.event->starts_with("pty-data-") || m.event->starts_with("pty-exit-")))
      return listen(*m.event);
    if (m.type == "unlisten") listens_.erase(*m.event);
  }

  // Runs on the remote lane; the reply is queued when it finishes, or dropped when the
  // session has ended by then. Commands the desktop runs inline run one after the other in
  // arrival order, as they do there (keystrokes reach the terminal in the order typed): one
  // task on the lane takes them in turn while any wait. A command the lane cannot take is
  // answered with the refusal.
  void invoke(ProxyMessage m) {
    if (!remote_command_runs_inline(m.cmd)) {
      ++*in_flight_;
      remote_dispatch_blocking(
          *state_->blocking, state_->app_state, state_->app, std::move(m.cmd), std::move(m.args),
          [queue = queue_, id = m.id, in_flight = in_flight_,
           resume = resume_on_strand()](Result<json> r) {
            queue->push(r ? proxy_result_reply(id, *r) : proxy_error_reply(id, r.error()));
            if (in_flight->fetch_sub(1) == kProxyClientInvokes) resume();
          });
      return;
    }
    if (!ordered_->add(std::move(m))) return;
    Status taken = state_->blocking->submit(
        [ordered = ordered_, queue = queue_, state = state_->app_state, app = state_->app,
         resume = resume_on_strand()] { ordered->run(*queue, state, app, resume); });
    if (!taken) ordered_->refused(*queue_, taken.error());
  }

  bool reading_held() const {
    return ordered_->size() >= kMaxOrderedInvokes || *in_flight_ >= kProxyClientInvokes;
  }

  // Holds the session: while its reading waits for the ordered task, no pending operation
  // does, and a session nothing holds would close with the client's later input unread.
  std::function<void()> resume_on_strand() {
    return [self = shared_from_this()] {
      net::post(self->ws_.get_executor(), [self] { self->resume_reading(); });
    };
  }

  void resume_reading() {
    if (!reading_paused_ || ended_ || reading_held()) return;
    reading_paused_ = false;
    read_next();
  }

  void listen(const std::string& name) {
    bool is_data = name.starts_with("pty-data-");
    auto sub = subscribe_terminal(*state_->app_state, std::string_view(name).substr(9), is_data);
    if (!sub) return;
    // A newer listen of the same name replaces (and so stops) the earlier forwarder.
    listens_.erase(name);
    Forwarder& f = listens_[name];
    f.is_data = is_data;
    f.head = event_head(name);
    f.generation = ++generations_;
    f.feed.emplace(std::move(*sub));
    // The snapshot, and the exit of a terminal that has ended, go out in order with the
    // replies, as the listen came; the rest as the socket takes it.
    size_t bytes = 0;
    for (int first = 0; first < 2 && f.feed; ++first) {
      auto frame = next_frame(f, bytes);
      if (!frame) break;
      if (queue_->push(std::move(*frame)) != OutgoingQueue::Push::Queued) return too_slow();
      if (f.feed) f.feed->sent(bytes);
    }
    if (!f.feed) return;
    f.feed->set_waker([weak = weak_from_this(), executor = ws_.get_executor()] {
      auto self = weak.lock();
      if (!self || self->pump_posted_.exchange(true)) return;
      net::post(executor, [weak] {
        if (auto s = weak.lock()) s->pump();
      });
    });
    pump();
  }

  // The client does not read what it is sent: it is told so and dropped, and nothing else
  // waits for it.
  void too_slow() {
    if (ended_ || closing_) return;
    closing_ = true;
    queue_->close();
    listens_.clear();
    std::fprintf(stderr, "Remote client %s (%s, %s) too slow: disconnected\n",
                 registration_ ? registration_->id().c_str() : "?", client_.device_name.c_str(),
                 client_.ip.c_str());
    close_with(websocket::close_code::policy_error, "Client too slow", kSlowCloseGrace);
  }

  // A kick also ends the login session that opened this socket: its cookie is refused from
  // now on and its other sockets close.
  void on_kick() {
    if (ended_) return;
    if (registry_id_) state_->sockets.remove(*registry_id_);
    registry_id_.reset();
    if (!client_.owner.empty()) {
      state_->sessions.revoke(client_.owner);
      state_->sockets.close_owned_by(client_.owner);
    }
    if (closing_) return;
    kick_pending_ = true;
    listens_.clear();
    // A client that reads nothing never lets the kick frame out.
    close_timer_.expires_after(kSlowCloseGrace);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->end();
    });
    pump();
  }

  // Stop of the server, a password change, or a kick of the login session that opened this.
  void close_for_stop() {
    if (ended_ || closing_) return;
    closing_ = true;
    close_with(websocket::close_code::going_away, "Remote access stopped", kStopCloseGrace);
  }

  void close_with(websocket::close_code code, const char* reason, std::chrono::seconds grace) {
    close_within(ws_, close_timer_, websocket::close_reason(code, reason), grace,
                 [self = shared_from_this()] { self->end(); });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    if (registry_id_) state_->sockets.remove(*registry_id_);
    registry_id_.reset();
    registration_.reset();
    listens_.clear();
    events_.reset();
    if (queue_) queue_->close();
    close_timer_.cancel();
    drop_connection(ws_);
  }

  websocket::stream<beast::tcp_stream> ws_;
  RemoteServerStatePtr state_;
  ProxyClientInfo client_;
  net::steady_timer close_timer_;
  std::shared_ptr<OutgoingQueue> queue_;
  std::optional<BroadcastReceiver<std::string>> events_;
  std::optional<ClientRegistration> registration_;
  std::map<std::string, Forwarder> listens_;
  uint64_t generations_ = 0;
  std::optional<uint64_t> registry_id_;
  beast::flat_buffer in_;
  std::string out_;
  std::string out_listen_; // the forwarder whose frame is being written, when `out_raw_`
  uint64_t out_generation_ = 0;
  size_t out_raw_ = 0;
  std::string last_listen_;
  std::shared_ptr<OrderedInvokes> ordered_ = std::make_shared<OrderedInvokes>();
  std::shared_ptr<std::atomic<size_t>> in_flight_ = std::make_shared<std::atomic<size_t>>(0);
  bool reading_paused_ = false;
  std::atomic<bool> pump_posted_{false};
  int source_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool kick_pending_ = false;
  bool ended_ = false;
};

} // namespace

void run_proxy_socket(net::ip::tcp::socket socket, HttpRequest upgrade, RemoteServerStatePtr state,
                      ProxyClientInfo client) {
  auto session =
      std::make_shared<ProxySocket>(std::move(socket), std::move(state), std::move(client));
  session->start(std::move(upgrade));
}

Result<QueryValues> read_query(std::string_view target) {
  QueryValues values;
  auto q = target.find('?');
  if (q == std::string_view::npos) return values;
  for (auto& [key, value] : decode_form_pairs(target.substr(q + 1))) {
    if (!is_valid_utf8(key) || !is_valid_utf8(value))
      return failure("invalid UTF-8 in query parameter");
    values.insert_or_assign(std::move(key), std::move(value));
  }
  return values;
}

} // namespace mirevolt
