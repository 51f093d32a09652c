/*
 * Opens a controller's relay link to one instance and carries proxy calls and events over it.
 * relay_client_connect signs the relay URL with the controller token and DPoP proof, opens the
 * WebSocket and registers a session under a new UUID; invoke, listen and disconnect find it there
 * by that id. Each invoke gets a numbered ReplySlot in the session's PendingTable, completed once
 * by the matching result or error frame, a send failure, the link's end or an InvokeWait timer. A
 * Reader on its own strand drains the socket and passes events to the page, pausing reads when the
 * page falls behind; the HoldClock it feeds lets invoke timers leave that pause out.
 */
#include "cloud/controller/relay_client.hpp"

#include "base/runtime.hpp"
#include "cloud/cloud_url.hpp"
#include "cloud/controller/client.hpp"
#include "cloud/dpop.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/settings.hpp"
#include "cloud/wss_client.hpp"
#include "pty/output_flow.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace mirevolt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ReplyDone = std::function<void(Result<ordered_json>)>;

namespace {

constexpr std::string_view kClientPath = "/ws/client/{}";
// Event names with this prefix are output, paced by what the page has taken; other events are
// emitted once they reach the queue's front.
constexpr std::string_view kOutputPrefix = "pty-data-";

// One invoke's answer: completed once, by its reply, the link's end or its time limit.
struct ReplySlot {
  explicit ReplySlot(ReplyDone d) : done(std::move(d)) {}
  // A slot released while still unanswered still reports to its caller, with kRelaySessionEnded,
  // so no caller is left without an answer.
  ~ReplySlot() {
    if (!answered && done) done(failure(std::string(kRelaySessionEnded)));
  }
  void complete(Result<ordered_json> outcome) {
    // The first of reply, timeout, send failure or disconnect wins; any later outcome is dropped.
    if (answered.exchange(true)) return;
    ReplyDone f = std::move(done);
    done = nullptr;
    f(std::move(outcome));
  }
  ReplyDone done;
  std::atomic<bool> answered{false};
};

// Invokes awaiting an answer, keyed by id; shared by the session, its reader and each InvokeWait,
// so the mutex guards every access.
class PendingTable {
public:
  void insert(uint64_t id, std::shared_ptr<ReplySlot> slot) {
    std::lock_guard g(m_);
    entries_[id] = std::move(slot);
  }
  std::shared_ptr<ReplySlot> take(uint64_t id) {
    std::lock_guard g(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    // Removing under the lock means only one of the reply, the timer and a send failure can obtain
    // a given slot.
    auto slot = std::move(it->second);
    entries_.erase(it);
    return slot;
  }
  // Completes every entry with `text`, outside the lock.
  void fail_all(std::string_view text) {
    std::map<uint64_t, std::shared_ptr<ReplySlot>> all;
    {
      std::lock_guard g(m_);
      // Swapping under the lock and completing outside it lets a callback call back into the table
      // without deadlocking on the non-recursive mutex.
      all.swap(entries_);
    }
    for (auto& [id, slot] : all)
      slot->complete(failure(std::string(text)));
  }

private:
  std::mutex m_;
  std::map<uint64_t, std::shared_ptr<ReplySlot>> entries_;
};

// Time during which the reader stopped reading because the page had not taken its events.
// Invoke time limits leave it out: a reply may be waiting unread behind that output.
class HoldClock {
public:
  // Only a change of state counts: held at 10 s and released at 13 s adds 3 s to total_; repeating
  // the same value does nothing.
  void set(bool held) {
    std::lock_guard g(m_);
    if (held == held_) return;
    auto now = Clock::now();
    if (held_) total_ += now - since_;
    held_ = held;
    since_ = now;
  }
  Clock::duration total() const {
    std::lock_guard g(m_);
    return held_ ? total_ + (Clock::now() - since_) : total_;
  }

private:
  mutable std::mutex m_;
  bool held_ = false;
  Clock::time_point since_{};
  Clock::duration total_{};
};

// A non-negative integer id; anything else is 0.
uint64_t read_id(const ordered_json& payload) {
  // Invoke ids start at 1, so the 0 given for a missing, negative, fractional or non-numeric id
  // never matches a pending slot.
  auto it = payload.find("id");
  if (it == payload.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<uint64_t>();
  return 0;
}

bool read_bool(const ordered_json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The session's reader. Runs on its own strand; events reach the page in the order read,
// output paced by what the page has taken, replies and control messages at once.
class Reader : public std::enable_shared_from_this<Reader> {
public:
  // Each reader gets its own strand of the process runtime, so its pump, flush and taken never run
  // at the same time.
  Reader(std::weak_ptr<AppState> state, AppHandlePtr app, std::string prefix,
         std::shared_ptr<WssClient> socket, std::shared_ptr<PendingTable> pending,
         std::shared_ptr<HoldClock> hold)
      : strand_(asio::make_strand(process_runtime().io())), state_(std::move(state)),
        app_(std::move(app)), prefix_(std::move(prefix)), socket_(std::move(socket)),
        pending_(std::move(pending)), hold_(std::move(hold)) {}

  void start() {
    std::weak_ptr<Reader> weak = weak_from_this();
    auto strand = strand_;
    // Called on the socket's strand: only a post, so the socket never ends up owning its
    // last reader there.
    socket_->set_notify([weak, strand] {
      asio::post(strand, [weak] {
        if (auto r = weak.lock()) r->pump();
      });
    });
  }

  // Stops at the next step; nothing more is emitted.
  void abort() {
    // aborted_ is set at once so loops already running on the strand stop at their next check;
    // release then runs on the strand, where the queue and socket are otherwise touched.
    aborted_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->release(); });
  }

private:
  struct Queued {
    std::string name;
    json payload;
    size_t bytes = 0;
    bool output = false;
  };

  void pump() {
    // Stops while held; taken resumes reading once the page catches up, and the socket's notify
    // resumes it when new items arrive.
    while (socket_ && !aborted_ && !holding()) {
      auto item = socket_->take();
      if (!item) return;
      handle(std::move(*item));
    }
  }

  void handle(WssIncoming item) {
    switch (item.kind) {
    case WssIncoming::Kind::Text:
      return handle_text(item.text);
    case WssIncoming::Kind::Closed:
      return finish("closed");
    case WssIncoming::Kind::Ended:
      return finish("error");
    }
  }

  void handle_text(const std::string& text) {
    auto value = parse_ordered_json(text, kNetworkJson);
    if (!value || !value->is_object()) return;
    auto relay = value->find("relay");
    if (relay != value->end() && relay->is_string()) {
      // The controller side answers no control message; it only reports these two.
      const std::string& kind = relay->get_ref<const std::string&>();
      if (kind == "welcome")
        emit_now("welcome", json{{"hostOnline", read_bool(*value, "hostOnline")}});
      else if (kind == "host_status")
        emit_now("host-status", json{{"online", read_bool(*value, "online")}});
      return;
    }
    auto channel = value->find("channel");
    // Only frames on the "proxy" channel with an object payload and a string type go further; all
    // others are dropped.
    if (channel == value->end() || !channel->is_string() || *channel != "proxy") return;
    auto payload = value->find("payload");
    if (payload == value->end() || !payload->is_object()) return;
    auto type = payload->find("type");
    if (type == payload->end() || !type->is_string()) return;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "result" || t == "error") {
      // An answer whose id has no slot, such as one already timed out or read as 0, is dropped.
      auto slot = pending_->take(read_id(*payload));
      if (!slot) return;
      auto data = payload->find("data");
      // A result without data completes with null; an error completes with its string data made
      // into cloud text, else with "Unknown error".
      if (t == "result")
        slot->complete(data == payload->end() ? ordered_json(nullptr) : std::move(*data));
      else
        slot->complete(failure(data != payload->end() && data->is_string()
                                   ? error_text(data->get_ref<const std::string&>())
                                   : std::string("Unknown error")));
    } else if (t == "event") {
      auto event = payload->find("event");
      std::string name =
          event != payload->end() && event->is_string() ? event->get<std::string>() : std::string();
      auto data = payload->find("payload");
      json body = data == payload->end() ? json(nullptr) : json(std::move(*data));
      // A payload that is not text counts as the frame that brought it, an upper bound of its
      // size: a stream of large objects fills the read-ahead as output would.
      size_t bytes = body.is_string() ? body.get_ref<const std::string&>().size() : text.size();
      enqueue(std::move(name), std::move(body), bytes);
    }
  }

  // The far side's error text as every cloud text is kept: bounded, printable, no token. The
  // caller may show it or store it in the cloud.
  std::string error_text(std::string_view text) {
    if (auto state = state_.lock()) return cloud_text(*state, text);
    return printable_text(text, kCloudTextMax);
  }

  void emit_now(const std::string& name, const json& payload) {
    // Welcome and host-status skip the queue, so they can reach the page ahead of output still
    // waiting there.
    if (app_) emit_logged(*app_, prefix_ + name, payload);
  }

  void enqueue(std::string name, json payload, size_t bytes) {
    Queued q;
    q.output = name.starts_with(kOutputPrefix);
    q.bytes = bytes;
    q.name = prefix_ + name;
    q.payload = std::move(payload);
    held_bytes_ += q.bytes;
    queue_.push_back(std::move(q));
    flush();
  }

  // Hands events to the page in order while it keeps up with the output.
  void flush() {
    while (!queue_.empty() && !aborted_ && app_) {
      Queued& next = queue_.front();
      // The queue stays in order: output held at the high-water mark also holds back every event
      // behind it.
      if (next.output && outstanding_ >= kOutputHighWater) break;
      Queued q = std::move(next);
      queue_.pop_front();
      held_bytes_ -= q.bytes;
      if (!q.output) {
        emit_logged(*app_, q.name, q.payload);
        continue;
      }
      // outstanding_ counts bytes handed to the page but not yet taken; the callback posts the
      // release back onto this strand, weakly, so a reader already gone ignores it.
      outstanding_ += q.bytes;
      std::weak_ptr<Reader> weak = weak_from_this();
      auto strand = strand_;
      size_t n = q.bytes;
      emit_output(*app_, q.name, q.payload, [weak, strand, n] {
        asio::post(strand, [weak, n] {
          if (auto r = weak.lock()) r->taken(n);
        });
      });
    }
  }

  void taken(size_t n) {
    outstanding_ -= std::min(n, outstanding_);
    flush();
    // Freeing queue space may end the hold, so reading resumes here.
    pump();
  }

  bool holding() {
    // Held when either the queued bytes or the queued event count reaches its limit; each check
    // also updates the shared HoldClock.
    bool held = held_bytes_ >= kRelayClientHeldBytes || queue_.size() >= kRelayClientHeldEvents;
    hold_->set(held);
    return held;
  }

  void finish(const char* reason) {
    // Waiting invokes fail first; the disconnected event then joins the queue behind events
    // already read, counted as 64 bytes.
    pending_->fail_all(kRelayClientDisconnected);
    enqueue("disconnected", json{{"reason", reason}}, 64);
    drop_socket();
  }

  void drop_socket() {
    if (!socket_) return;
    // Clearing the notify stops the socket from posting to this reader, and releasing the hold
    // stops invoke timers from stretching their deadlines.
    socket_->set_notify(nullptr);
    socket_.reset();
    hold_->set(false);
  }

  void release() {
    // Events still queued are discarded, not emitted; dropping app_ makes flush stop for good.
    queue_.clear();
    held_bytes_ = 0;
    drop_socket();
    app_.reset();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::weak_ptr<AppState> state_; // weak: the state's registry holds this reader
  AppHandlePtr app_;
  std::string prefix_;
  std::shared_ptr<WssClient> socket_;
  std::shared_ptr<PendingTable> pending_;
  std::shared_ptr<HoldClock> hold_;
  // Atomic because abort sets it off the strand while pump and flush read it on the strand.
  std::atomic<bool> aborted_{false};
  std::deque<Queued> queue_;
  size_t held_bytes_ = 0;
  size_t outstanding_ = 0;
};

// The time limit of one invoke, from the end of its send; time the reader was held by the
// page does not count. Holds the slot only weakly: a completed invoke is not kept alive.
struct InvokeWait : std::enable_shared_from_this<InvokeWait> {
  InvokeWait(std::shared_ptr<PendingTable> p, uint64_t i, std::weak_ptr<ReplySlot> s,
             std::shared_ptr<HoldClock> h, Clock::duration l)
      : pending(std::move(p)), id(i), slot(std::move(s)), hold(std::move(h)), limit(l),
        timer(asio::make_strand(process_runtime().io())) {}

  void start() {
    sent = Clock::now();
    // Only hold time after the send should extend the limit, so the total at send time is kept as
    // a baseline.
    held_at_send = hold->total();
    arm(sent + limit);
  }
  void arm(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->fire();
    });
  }
  // Re-arms instead of failing while hold time has pushed the deadline out: with a 30 s limit and
  // 5 s held since the send, a timer firing at 30 s waits again until 35 s.
  void fire() {
    auto s = slot.lock();
    if (!s || s->answered) return;
    auto deadline = sent + limit + (hold->total() - held_at_send);
    if (Clock::now() < deadline) return arm(deadline);
    // Going through take means a reply that arrived meanwhile keeps the slot, and this timeout is
    // dropped.
    if (auto entry = pending->take(id)) entry->complete(failure(std::string(kRelayInvokeTimedOut)));
  }

  std::shared_ptr<PendingTable> pending;
  uint64_t id;
  std::weak_ptr<ReplySlot> slot;
  std::shared_ptr<HoldClock> hold;
  Clock::duration limit;
  asio::steady_timer timer;
  Clock::time_point sent{};
  Clock::duration held_at_send{};
};

bool plain_visible_ascii(std::string_view v) {
  // Accepts only bytes 0x20 to 0x7e, so values with CR, LF or other control or non-ASCII bytes are
  // refused as header values.
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

std::optional<std::string> header_of(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

} // namespace

// Every member is shared so the reader, timers and send callbacks keep them alive after the
// session leaves the registry.
struct RelayClientSession {
  std::shared_ptr<WssClient> sink;
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<std::atomic<uint64_t>> next_id;
  std::shared_ptr<Reader> reader;
  std::shared_ptr<HoldClock> hold;
};

namespace {

std::shared_ptr<RelayClientSession> find_session(AppState& state, const std::string& id) {
  auto sessions = state.relay_client_sessions.lock();
  auto it = sessions->find(id);
  // A shared copy is returned, so the session outlives a disconnect that removes it while the
  // caller is still using it.
  return it == sessions->end() ? nullptr : it->second;
}

} // namespace

Result<ordered_json> relay_client_connect(const AppStatePtr& state, const AppHandlePtr& app,
                                          std::string_view instance_id) {
  // The id keys the session in the registry and also forms the prefix of every event name the
  // reader emits.
  std::string session_id = new_uuid_v4();
  CloudSettings settings = cloud_settings();
  auto path = build_cloud_url("", kClientPath, {instance_id});
  if (!path) return failure(path.error());
  // The DPoP proof is requested for GET on the https form of the relay URL; the socket uses the
  // same host and path.
  std::string proof_url = "https://" + settings.relay_host + *path;

  auto headers = controller_access_token(*state, "GET", proof_url);
  if (!headers) return failure(headers.error());
  auto authorization = header_of(*headers, "Authorization");
  // Either header missing, or holding bytes outside printable ASCII, stops the connect before any
  // socket opens.
  if (!authorization || !plain_visible_ascii(*authorization))
    return failure("Missing controller Authorization header");
  auto proof = header_of(*headers, "DPoP");
  if (!proof || !plain_visible_ascii(*proof)) return failure("Missing controller DPoP header");

  WssOptions options;
  options.host = settings.relay_host;
  options.target = *path;
  options.headers = {{"Authorization", *authorization}, {"DPoP", *proof}};
  options.ca_file = settings.ca_file;
  options.connect_timeout = settings.relay_connect_timeout;
  options.idle_timeout = settings.relay_idle_timeout;
  options.read_message_max = kRelayClientMessageMax;
  options.inbox_capacity = 32;
  WssConnect connected = WssClient::connect(options);
  if (!connected.client) return failure("Relay client connection failed: " + connected.error);

  auto session = std::make_shared<RelayClientSession>();
  session->sink = connected.client;
  session->pending = std::make_shared<PendingTable>();
  session->next_id = std::make_shared<std::atomic<uint64_t>>(1);
  session->hold = std::make_shared<HoldClock>();
  session->reader = std::make_shared<Reader>(state, app, "relay-client-" + session_id + "-",
                                             connected.client, session->pending, session->hold);
  session->reader->start();
  state->relay_client_sessions.lock()->emplace(session_id, session);
  return ordered_json{{"sessionId", session_id}};
}

void relay_client_invoke(const AppStatePtr& state, const std::string& session_id,
                         const std::string& cmd, const json& args, ReplyDone done) {
  auto session = find_session(*state, session_id);
  if (!session) return done(failure(std::string(kRelaySessionNotFound)));
  // Ids start at 1, keeping clear of the 0 that read_id gives for an unusable id.
  uint64_t id = session->next_id->fetch_add(1);
  auto slot = std::make_shared<ReplySlot>(std::move(done));
  // In the table before the frame leaves, so a fast reply finds it.
  session->pending->insert(id, slot);
  ordered_json frame = {
      {"channel", "proxy"},
      {"payload", {{"args", args}, {"cmd", cmd}, {"id", id}, {"type", "invoke"}}}};
  auto wait = std::make_shared<InvokeWait>(session->pending, id, slot, session->hold,
                                           cloud_settings().relay_invoke_timeout);
  slot.reset(); // the table owns it now
  // The timer starts only once the frame is sent; a failed send takes the slot out itself, and no
  // timer is armed for it.
  session->sink->send_async(dump_json(frame), [wait](Status sent) {
    if (sent) return wait->start();
    auto entry = wait->pending->take(wait->id);
    if (entry) entry->complete(failure("Failed to send invoke: " + sent.error()));
  });
}

void relay_client_listen(const AppStatePtr& state, const std::string& session_id,
                         const std::string& event, ReplyDone done) {
  auto session = find_session(*state, session_id);
  if (!session) return done(failure(std::string(kRelaySessionNotFound)));
  ordered_json frame = {{"channel", "proxy"}, {"payload", {{"event", event}, {"type", "listen"}}}};
  session->sink->send_async(dump_json(frame), [done = std::move(done)](Status sent) {
    if (!sent) return done(failure("Failed to send listen: " + sent.error()));
    // Success completes with null as soon as the frame is sent; no answer from the far side is
    // awaited.
    done(ordered_json(nullptr));
  });
}

Result<ordered_json> relay_client_disconnect(AppState& state, const std::string& session_id) {
  std::shared_ptr<RelayClientSession> session;
  {
    auto sessions = state.relay_client_sessions.lock();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return failure(std::string(kRelaySessionNotFound));
    // The session leaves the registry under its lock, so a second disconnect of the same id
    // reports not found.
    session = std::move(it->second);
    sessions->erase(it);
  }
  session->reader->abort();
  // The reader's release fails no invokes, so those still waiting fail here; slots already
  // answered are gone from the table.
  session->pending->fail_all(kRelayClientDisconnected);
  return ordered_json(nullptr);
}

void relay_client_disconnect_all(AppState& state) {
  std::vector<std::string> ids;
  {
    auto sessions = state.relay_client_sessions.lock();
    // Ids are copied first because relay_client_disconnect takes the same registry lock; a session
    // removed meanwhile gives a not-found that is ignored.
    for (auto& [id, s] : *sessions)
      ids.push_back(id);
  }
  for (auto& id : ids)
    (void)relay_client_disconnect(state, id);
}

} // namespace mirevolt
