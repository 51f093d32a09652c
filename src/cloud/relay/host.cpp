/*
 * Keeps one outbound WebSocket to the relay service and reconnects with doubling waits whenever it
 * ends. relay_host_loop fetches a device token, and relay_host_connection opens the socket with a
 * bearer header and, when a key is usable, a DPoP proof. run_link then alternates on one thread
 * between incoming frames and broadcast remote events, sleeping on a sticky Wakeup that the
 * socket, the event channel and an abort all signal. Invokes are answered inline, listens start
 * RelayForwarder objects that pump terminal output on the socket's thread, and terminal-channel
 * frames write input or resize. Link::end stops every forwarder and closes the socket before the
 * connection returns.
 */
#include "cloud/relay/host.hpp"

#include "app/config.hpp"
#include "base/base64.hpp"
#include "cloud/clock.hpp"
#include "cloud/cloud_url.hpp"
#include "cloud/credentials.hpp"
#include "cloud/device_token.hpp"
#include "cloud/dpop.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/http.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/relay/envelope.hpp"
#include "cloud/relay/invoke.hpp"
#include "cloud/relay/log.hpp"
#include "cloud/settings.hpp"
#include "cloud/wss_client.hpp"
#include "pty/service.hpp"
#include "remote/client_message.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

namespace mirevolt {
namespace {

// A sticky wake-up: a notify before the wait is not lost.
class Wakeup {
public:
  // The flag is set under the mutex, so a waiter that has just found it false cannot miss this
  // notify before it sleeps.
  void notify() {
    {
      std::lock_guard g(m_);
      flag_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return flag_; });
    // Clearing after the wait folds any number of notifies into one wake-up; the loop then
    // rechecks all of its sources anyway.
    flag_ = false;
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool flag_ = false;
};

constexpr std::string_view kHostPath = "/ws/host/{}";

// A proof for the link's own URL, bound to `token` when given; none without a usable key.
std::optional<std::string> relay_proof(const std::string& url,
                                       const std::optional<std::string>& token) {
  // Each missing piece yields none: no stored key, an undecodable key, no public JWK or a failed
  // signing. The connection then omits the DPoP header, and a reauth challenge is logged and left
  // unanswered.
  auto stored = cloud_load_instance_key();
  if (!stored) return std::nullopt;
  auto key = crypto_decode_private_key(*stored);
  if (!key) return std::nullopt;
  auto jwk = crypto_public_jwk(*key);
  if (!jwk) return std::nullopt;
  // The proof uses GET with the link's own URL; the connect proof passes the bearer token to bind
  // it, while a reauth proof passes none.
  auto proof = crypto_dpop_proof(*key, *jwk, "GET", url, token);
  if (!proof) return std::nullopt;
  return *proof;
}

// One connection's state: the socket, shared with its forwarders, and the forwarders per client.
struct Link {
  AppStatePtr state;
  std::string url;
  std::shared_ptr<WssClient> socket;
  std::shared_ptr<Wakeup> wake = std::make_shared<Wakeup>();
  std::mutex streams_m;
  // Keyed by client id, so a client_left frame stops exactly that client's streams.
  std::map<std::string, std::vector<std::shared_ptr<RelayForwarder>>> client_streams;

  // False when the connection already runs as many forwarders as it may.
  bool has_room() {
    std::lock_guard g(streams_m);
    size_t running = 0;
    for (auto& [client, streams] : client_streams) {
      // Finished forwarders are pruned on each listen, so the count covers live streams only;
      // emptied client entries stay in the map.
      std::erase_if(streams, [](const auto& f) { return f->finished(); });
      running += streams.size();
    }
    // With the limit at 256, a listen that arrives while 256 forwarders are live is ignored.
    return running < kMaxRelayForwarders;
  }
  void add_stream(const std::string& client, std::shared_ptr<RelayForwarder> forwarder) {
    std::lock_guard g(streams_m);
    client_streams[client].push_back(std::move(forwarder));
  }
  void stop_client(const std::string& client) {
    std::vector<std::shared_ptr<RelayForwarder>> streams;
    {
      std::lock_guard g(streams_m);
      auto it = client_streams.find(client);
      if (it == client_streams.end()) return;
      // The list is taken out under the lock and stopped after it is released, so each forwarder's
      // own lock is never taken while streams_m is held.
      streams = std::move(it->second);
      client_streams.erase(it);
    }
    for (auto& f : streams)
      f->stop();
  }
  // Every end of a connection: no forwarder outlives it, and the socket closes at once.
  void end() {
    std::map<std::string, std::vector<std::shared_ptr<RelayForwarder>>> all;
    {
      std::lock_guard g(streams_m);
      // Swapped out so that forwarders stop without streams_m held; the socket closes only after
      // every forwarder has stopped, which pump depends on.
      all.swap(client_streams);
    }
    for (auto& [client, streams] : all)
      for (auto& f : streams)
        f->stop();
    socket->close();
  }
  void send_to(const std::string& client, const ordered_json& payload) {
    (void)socket->send(relay_msg_frame(client, payload));
  }
};

void handle_invoke(Link& link, const std::string& client, const ProxyRequest& req) {
  // The handle is copied once and that copy serves the whole invoke; without an app, every invoke
  // is answered with an error.
  AppHandlePtr app = link.state->app_handle.copy();
  ordered_json payload;
  if (!app) {
    payload = proxy_error_payload(req.id, "App not ready");
  } else {
    try {
      auto answer = relay_invoke(link.state, app, req.cmd, req.args);
      payload = answer ? proxy_result_payload(req.id, std::move(*answer))
                       : proxy_error_payload(req.id, answer.error());
    } catch (const std::exception& e) {
      payload = proxy_error_payload(req.id, e.what());
    }
  }
  link.send_to(client, payload);
}

void handle_listen(Link& link, const std::string& client, const std::string& event) {
  auto listen = read_stream_listen(event);
  // Other events, and listens beyond the limit, are dropped without any reply.
  if (!listen || !link.has_room()) return;
  auto sub = subscribe_terminal(*link.state, listen->terminal_id, listen->is_data);
  if (!sub) return;
  auto forwarder = std::make_shared<RelayForwarder>(client, event, listen->is_data, std::move(*sub),
                                                    link.socket);
  forwarder->start();
  link.add_stream(client, std::move(forwarder));
}

void handle_terminal_input(Link& link, const std::string& terminal, const json& payload) {
  // The payload is dumped back to text because read_client_message reads text. Kinds other than
  // input and resize do nothing, and write or resize failures are ignored.
  auto message = read_client_message(dump_json(payload));
  if (!message) return;
  if (auto* input = std::get_if<TerminalInput>(&*message))
    (void)pty_write(*link.state, terminal, input->bytes);
  else if (auto* resize = std::get_if<TerminalResize>(&*message))
    (void)pty_resize(*link.state, terminal, resize->rows, resize->cols);
}

// Acts on one text frame. False when a send that ends the link failed.
bool handle_frame(Link& link, const std::string& text) {
  auto frame = read_relay_frame(text);
  if (!frame) return true;
  AppState& state = *link.state;
  // Only a failed reauth send ends the link; every other frame returns true.
  if (frame->relay == "reauth_challenge") {
    if (frame->challenge_id.empty()) {
      relay_log(state, "Received reauth_challenge with empty challengeId");
      return true;
    }
    // The challenge proof is bound to no token, unlike the proof sent at connect time.
    auto proof = relay_proof(link.url, std::nullopt);
    if (!proof) {
      relay_log(state, "Cannot respond to reauth_challenge: no private key");
      return true;
    }
    relay_log(state, "Responding to reauth_challenge");
    return link.socket->send(relay_reauth_response_frame(frame->challenge_id, *proof));
  }
  if (frame->relay == "msg") {
    if (frame->channel == "proxy") {
      ProxyRequest req = read_proxy_request(std::move(frame->payload));
      if (req.type == "invoke")
        handle_invoke(link, frame->client_id, req);
      else if (req.type == "listen" && req.event)
        handle_listen(link, frame->client_id, *req.event);
    } else if (auto terminal = terminal_channel_id(frame->channel)) {
      handle_terminal_input(link, *terminal, frame->payload);
    }
    return true;
  }
  // Relay values other than reauth_challenge, msg and client_left are ignored.
  if (frame->relay == "client_left") link.stop_client(frame->client_id);
  return true;
}

// A remote event for every client. False when the send failed.
bool forward_event(Link& link, const std::string& text) {
  // Parsed as ordered JSON so the event keeps its key order in the broadcast; unparsable event
  // text is skipped without ending the link.
  auto value = parse_ordered_json(text);
  if (!value) return true;
  return link.socket->send(relay_broadcast_frame(*value));
}

// A send that failed ends the link; a socket that closed itself says why.
std::string stopped(Link& link) {
  // A fault recorded by the socket is logged and becomes the ending text; otherwise a generic text
  // is returned without being logged.
  if (auto fault = link.socket->fault()) {
    relay_log_string(*link.state, *fault);
    return *fault;
  }
  return "Relay connection stopped";
}

std::string run_link(Link& link, BroadcastReceiver<std::string>& events, TaskControl& task) {
  AppState& state = *link.state;
  // Both wakers notify the same Wakeup that the abort callback notifies, so one wait covers socket
  // input, remote events and an abort.
  events.set_waker([wake = link.wake] { wake->notify(); });
  link.socket->set_notify([wake = link.wake] { wake->notify(); });
  bool events_open = true;
  while (!task.stop_requested()) {
    bool busy = false;
    // Each pass takes at most one frame and one event, so neither source can starve the other.
    if (auto in = link.socket->take()) {
      busy = true;
      if (in->kind == WssIncoming::Kind::Ended) {
        std::string text = link.socket->fault().value_or("Relay stream ended unexpectedly");
        relay_log_string(state, text);
        return text;
      }
      if (in->kind == WssIncoming::Kind::Closed) {
        // The close reason comes from the server, so it is made printable before it reaches the
        // log and the returned text.
        std::string text = in->code ? "Relay socket closed: code=" + std::to_string(*in->code) +
                                          " reason=" + printable_text(in->reason)
                                    : "Relay socket closed";
        relay_log_string(state, text);
        return text;
      }
      // One bad frame is skipped and logged; it never ends the link.
      bool sent = true;
      try {
        sent = handle_frame(link, in->text);
      } catch (const std::exception& e) {
        relay_log_string(state, "Relay frame skipped: " + printable_text(e.what()));
      }
      if (!sent) return stopped(link);
    }
    if (events_open) {
      auto r = events.try_recv();
      if (r.status == RecvStatus::Item) {
        busy = true;
        if (!forward_event(link, *r.item)) return stopped(link);
      } else if (r.status == RecvStatus::Lagged) {
        busy = true;
      } else if (r.status == RecvStatus::Closed) {
        // A closed event channel is no longer polled, but the link stays up for incoming frames.
        events_open = false;
      }
    }
    // Sleeps only when neither source had anything; because the flag is sticky, a notify that came
    // during this pass ends the wait at once.
    if (!busy) link.wake->wait();
  }
  return "Relay connection stopped";
}

} // namespace

Result<std::string> relay_host_url(std::string_view instance_id) {
  // The relay host is read from the current settings on each call.
  return build_cloud_url("wss://" + cloud_settings().relay_host, kHostPath, {instance_id});
}

std::string relay_host_connection(const AppStatePtr& state, const std::string& url,
                                  const std::string& token, TaskControl& task) {
  CloudSettings settings = cloud_settings();
  std::string prefix = "wss://" + settings.relay_host;
  // The URL must lie on the configured relay host, so the bearer token goes only there; the rest
  // of the URL becomes the request target.
  if (!url.starts_with(prefix + "/")) return "Invalid relay URL";
  // A token holding characters that are invalid in a header is refused before any connection is
  // tried.
  if (!valid_header_value(token)) return "invalid value for header \"Authorization\"";
  WssOptions options;
  options.host = settings.relay_host;
  options.target = url.substr(prefix.size());
  options.headers = {{"Authorization", "Bearer " + token}};
  // Without a usable key, the connection is tried with the bearer token alone.
  if (auto proof = relay_proof(url, token)) options.headers.emplace_back("DPoP", *proof);
  options.ca_file = settings.ca_file;
  options.connect_timeout = settings.relay_connect_timeout;
  options.idle_timeout = settings.relay_idle_timeout;

  WssConnect connected = WssClient::connect(options, &task);
  if (!connected.client) {
    // A refused token is not presented again: the next attempt fetches a fresh one.
    if (connected.status == 401) cloud_clear_device_token(*state);
    return connected.error;
  }
  // Subscribed before the link counts as connected: every event from then on goes out.
  auto events = state->remote_events.subscribe();
  relay_set_connected(state, true);
  relay_set_last_error(*state, std::nullopt);
  relay_set_backoff(*state, std::nullopt);
  relay_log(*state, "Relay connected");

  Link link{.state = state, .url = url, .socket = connected.client};
  // An abort closes the socket and wakes the loop so that it sees the stop request promptly; the
  // callback captures shared pointers, not the Link itself.
  size_t abort_id = task.on_abort([socket = link.socket, wake = link.wake] {
    socket->close();
    wake->notify();
  });
  std::string ending = run_link(link, events, task);
  // Forwarders stop and the socket closes on every return from run_link, before the abort callback
  // is removed.
  link.end();
  task.remove_on_abort(abort_id);
  return ending;
}

RelayForwarder::RelayForwarder(std::string client_id, std::string event, bool is_data,
                               TerminalSubscription feed, const std::shared_ptr<WssClient>& socket)
    : client_id_(std::move(client_id)), event_(std::move(event)), is_data_(is_data),
      socket_(socket), feed_(std::move(feed)) {}

void RelayForwarder::start() {
  // Only weak pointers are captured, so the waker and the posted tasks keep neither the forwarder
  // nor the socket alive; once either is gone, a wake-up does nothing.
  std::weak_ptr<RelayForwarder> weak = weak_from_this();
  auto post_pump = [weak, socket = socket_] {
    if (auto s = socket.lock())
      s->post([weak] {
        if (auto self = weak.lock()) self->pump();
      });
  };
  {
    std::lock_guard g(m_);
    // The waker posts pump to the socket's thread, so all pumping runs there.
    feed_->set_waker(post_pump);
  }
  // An initial pump is posted so that items already in the feed go out without waiting for new
  // output.
  post_pump();
}

void RelayForwarder::stop() {
  // The subscription is swapped into a local declared before the guard, so it is destroyed after
  // the lock is released.
  std::optional<TerminalSubscription> feed;
  std::lock_guard g(m_);
  feed.swap(feed_);
}

bool RelayForwarder::finished() {
  std::lock_guard g(m_);
  return !feed_;
}

// Under the lock throughout: a stop waits for it, and the link holds the socket until every
// forwarder has stopped, so the socket is never released here. A send that fails at once calls
// back on this thread, hence the recursive lock.
void RelayForwarder::pump() {
  std::lock_guard g(m_);
  // One frame is in flight at a time; while sending_ is set, the completion callback is what
  // restarts pump.
  while (feed_ && !sending_) {
    auto socket = socket_.lock();
    // Once the socket is gone, the forwarder finishes.
    if (!socket) {
      feed_.reset();
      return;
    }
    FeedItem item = feed_->next();
    ordered_json payload;
    switch (item.kind) {
    case FeedItem::Kind::Empty:
      return;
    case FeedItem::Kind::Snapshot:
    case FeedItem::Kind::Output:
    case FeedItem::Kind::Lag: // the reset and the replay buffer, then live output again
    case FeedItem::Kind::Skip:
      // Empty chunks produce no frame, and the loop takes the next item.
      if (item.bytes.empty()) continue;
      // Output bytes go out base64-encoded as the event's payload.
      payload = proxy_event_payload(event_, base64_encode(item.bytes));
      break;
    case FeedItem::Kind::Exit:
      // The exit ends both streams; the exit stream announces it.
      if (!is_data_) payload = proxy_event_payload(event_, nullptr);
      feed_.reset();
      break;
    case FeedItem::Kind::Closed:
      feed_.reset();
      break;
    }
    // Nothing to send (a data stream's exit or a closed feed), so the loop re-checks and ends
    // because feed_ is now empty.
    if (payload.is_null()) continue;
    sending_ = true;
    // The byte count is captured so the feed is credited only after the write completes.
    size_t bytes = item.bytes.size();
    socket->send_async(relay_msg_frame(client_id_, payload),
                       [weak = weak_from_this(), bytes](Status sent) {
                         auto self = weak.lock();
                         if (!self) return;
                         {
                           std::lock_guard g(self->m_);
                           self->sending_ = false;
                           // A failed send ends this stream; otherwise the feed is told how many
                           // bytes went out before the next frame is taken.
                           if (!sent) self->feed_.reset();
                           if (self->feed_) self->feed_->sent(bytes);
                         }
                         self->pump();
                       });
  }
}

void relay_host_loop(const AppStatePtr& state, const std::string& instance_id, TaskControl& task) {
  Result<std::string> url = relay_host_url(instance_id);
  // When the URL cannot be built, the log still names a readable target, and each attempt then
  // ends with the build error.
  std::string shown =
      url ? *url : "wss://" + cloud_settings().relay_host + "/ws/host/" + instance_id;
  uint64_t backoff = kRelayFirstBackoff;
  relay_log(*state, "Starting relay loop for " + shown);
  while (!task.stop_requested()) {
    auto token = cloud_device_access_token(*state, &task);
    // A stop during the token fetch ends the loop without logging or a status change.
    if (task.stop_requested()) return;
    if (!token) {
      std::string m = "Relay bearer refresh failed: " + token.error();
      relay_set_last_error(*state, m);
      relay_set_backoff(*state, backoff);
      relay_log(*state, m + "; retrying in " + std::to_string(backoff) + "s");
      relay_set_connected(state, false);
      if (!cloud_sleep(task, std::chrono::seconds(backoff))) return;
      // Token failures wait 5, 10, 20, 40, 60, 60 seconds, doubling each time and capped at
      // kRelayMaxBackoff.
      backoff = std::min(backoff * 2, kRelayMaxBackoff);
      continue;
    }
    std::string ending = url ? relay_host_connection(state, *url, *token, task) : url.error();
    if (task.stop_requested()) return;
    relay_log(*state, "Relay connection failed: " + ending);
    relay_set_last_error(*state, ending);
    // The stored backoff is the value before doubling. After a first failed connection, 5 is
    // stored, then 10 is logged and slept.
    relay_set_backoff(*state, backoff);
    backoff = std::min(backoff * 2, kRelayMaxBackoff);
    relay_set_connected(state, false);
    relay_log(*state, "Relay marked disconnected; next retry in " + std::to_string(backoff) + "s");
    if (!cloud_sleep(task, std::chrono::seconds(backoff))) return;
  }
}

void restart_relay(const AppStatePtr& state) {
  // The old loop is aborted and the status reset before any check, so a restart without
  // credentials leaves the relay stopped and disconnected.
  abort_task(state->relay_task);
  relay_set_connected(state, false);
  relay_set_last_error(*state, std::nullopt);
  relay_set_backoff(*state, std::nullopt);
  // Only the main process links; a workspace window shares the credentials but not the link.
  if (workspace_env_override()) return;
  Config config = load_config();
  if (!cloud_credentials_configured(config)) {
    relay_log(*state, "Relay loop skipped because cloud credentials are not configured");
    return;
  }
  // Without an instance id, nothing starts and nothing is logged.
  if (!config.cloudInstanceId || config.cloudInstanceId->empty()) return;
  std::string id = *config.cloudInstanceId;
  // The state pointer and a copy of the id are captured by value, so the task does not depend on
  // this call's locals.
  TaskHandle task =
      spawn_task([state, id](TaskControl& control) { relay_host_loop(state, id, control); });
  replace_task(state->relay_task, std::move(task));
}

} // namespace mirevolt
