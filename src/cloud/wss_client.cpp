#include "cloud/wss_client.hpp"

#include "base/http_status.hpp"
#include "base/runtime.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace mirevolt {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// "name:port", "[v6]:port" or a bare name (port 443).
std::pair<std::string, std::string> split_host(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return {host, "443"};
    std::string name = host.substr(1, close - 1);
    if (close + 1 < host.size() && host[close + 1] == ':') return {name, host.substr(close + 2)};
    return {name, "443"};
  }
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) return {host, "443"};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

constexpr std::string_view kClosedText = "the connection is closed";

bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

} // namespace

// Runs on the program runtime's io_context, its handlers serialized on a strand of its own;
// each handler holds the client, so none outlives it.
struct WssClient::Impl : std::enable_shared_from_this<WssClient::Impl> {
  using SendDone = std::function<void(Status)>;
  struct PendingWrite {
    std::string frame;
    SendDone done; // ok when written, else why not
  };

  Impl(WssOptions o, asio::io_context& io)
      : options(std::move(o)), strand(asio::make_strand(io)), ctx(ssl::context::tls_client),
        resolver(strand), deadline(strand), write_watch(strand) {}

  WssOptions options;
  asio::strand<asio::io_context::executor_type> strand;
  ssl::context ctx;
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> ws;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  std::string name, port;
  websocket::response_type response;
  beast::flat_buffer read_buffer;
  bool timed_out = false;
  bool connect_reported = false;
  std::promise<WssConnect> connected;

  // Shared with other threads.
  mutable std::mutex m;
  std::deque<WssIncoming> inbox;
  size_t inbox_bytes = 0;
  bool reading_paused = false;
  bool ended = false;
  std::atomic<bool> is_closed{false};
  // Held while `notify` runs, so once it is replaced the old one is not running any more.
  std::recursive_mutex notify_m;
  std::function<void()> notify;

  // Only on the client's strand.
  std::deque<PendingWrite> writes;
  bool writing = false;
  // A peer can keep TCP open and go on sending while it reads nothing: the read side's idle
  // limit never fires then, so the writes are watched on their own.
  asio::steady_timer write_watch;
  bool watching = false;
  uint64_t frames_written = 0;
  uint64_t progress_seen = 0;
  std::chrono::steady_clock::time_point progress_at;
  std::optional<std::string> fault_text; // under `m`

  // The owner is going: it hears no more, and the close finishes on the strand.
  void shutdown() {
    set_notify(nullptr);
    close();
  }

  void close() {
    if (is_closed.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] { self->close_now(); });
  }

  void set_notify(std::function<void()> fn) {
    bool pending;
    {
      std::lock_guard g(m);
      pending = !inbox.empty();
    }
    std::lock_guard n(notify_m);
    notify = std::move(fn);
    if (pending && notify) notify();
  }

  void wake() {
    std::lock_guard n(notify_m);
    if (notify) notify();
  }

  void close_now() {
    is_closed = true;
    boost::system::error_code ec;
    resolver.cancel();
    deadline.cancel();
    write_watch.cancel();
    if (ws) beast::get_lowest_layer(*ws).close(ec);
    // The write in progress fails by itself; the queued ones never start.
    if (writing && !writes.empty()) {
      auto first = std::move(writes.front());
      writes.clear();
      writes.push_back(std::move(first));
    } else {
      for (auto& w : writes)
        w.done(failure(std::string(kClosedText)));
      writes.clear();
    }
  }

  void report(std::string error, int status = 0) {
    if (connect_reported) return;
    connect_reported = true;
    deadline.cancel();
    if (!error.empty()) close_now();
    connected.set_value(WssConnect{nullptr, std::move(error), status});
  }

  std::string failure_text(const boost::system::error_code& ec) const {
    if (timed_out) return "Connection timed out";
    return ec.message();
  }

  void begin_connect() {
    std::tie(name, port) = split_host(options.host);
    if (options.ca_file) {
      boost::system::error_code ec;
      ctx.load_verify_file(*options.ca_file, ec);
      if (ec) return report("Cannot load the CA file: " + ec.message());
    } else {
      ctx.set_default_verify_paths();
    }
    ctx.set_verify_mode(ssl::verify_peer);
    ws.emplace(strand, ctx);
    deadline.expires_after(options.connect_timeout);
    deadline.async_wait([this, self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || connect_reported) return;
      timed_out = true;
      close_now();
    });
    resolver.async_resolve(
        name, port,
        [this, self = shared_from_this()](auto ec, tcp::resolver::results_type results) {
          if (ec) return report(failure_text(ec));
          asio::async_connect(beast::get_lowest_layer(*ws), results,
                              [this, self](auto ec, const tcp::endpoint&) { on_tcp(ec); });
        });
  }

  void on_tcp(const boost::system::error_code& ec) {
    if (ec) return report(failure_text(ec));
    auto& tls = ws->next_layer();
    // SNI only for names: RFC 6066 has no IP literals.
    if (!is_ip_literal(name) && !SSL_set_tlsext_host_name(tls.native_handle(), name.c_str()))
      return report("Cannot set the TLS server name");
    tls.set_verify_callback(ssl::host_name_verification(name));
    tls.async_handshake(
        ssl::stream_base::client,
        [this, self = shared_from_this()](const boost::system::error_code& ec) { on_tls(ec); });
  }

  void on_tls(const boost::system::error_code& ec) {
    if (ec) return report(failure_text(ec));
    ws->read_message_max(options.read_message_max);
    ws->set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& req) {
          for (const auto& [k, v] : headers)
            req.set(k, v);
        }));
    ws->async_handshake(
        response, options.host, options.target,
        [this, self = shared_from_this()](const boost::system::error_code& ec) { on_upgrade(ec); });
  }

  void on_upgrade(const boost::system::error_code& ec) {
    if (ec) {
      int status = static_cast<int>(response.result_int());
      if (ec == websocket::error::upgrade_declined && status != 0)
        return report("HTTP error: " + http_status_text(status), status);
      return report(failure_text(ec));
    }
    if (connect_reported) return;
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.connect_timeout;
    limits.idle_timeout = options.idle_timeout;
    limits.keep_alive_pings = true;
    ws->set_option(limits);
    ws->text(true);
    report({});
    read_next();
  }

  void read_next() {
    ws->async_read(read_buffer,
                   [this, self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                     if (ec) {
                       WssIncoming end;
                       if (ec == websocket::error::closed) {
                         end.kind = WssIncoming::Kind::Closed;
                         const websocket::close_reason& cr = ws->reason();
                         if (cr.code != websocket::close_code::none)
                           end.code = static_cast<uint16_t>(cr.code);
                         end.reason = std::string(cr.reason.data(), cr.reason.size());
                       } else {
                         end.kind = WssIncoming::Kind::Ended;
                       }
                       push(std::move(end), true);
                       return;
                     }
                     bool text = ws->got_text();
                     std::string data = beast::buffers_to_string(read_buffer.data());
                     read_buffer.consume(read_buffer.size());
                     // Binary frames carry nothing on these links.
                     if (!text) return read_next();
                     if (push(WssIncoming{WssIncoming::Kind::Text, std::move(data), {}, {}}, false))
                       read_next();
                   });
  }

  // Caller holds `m`.
  bool has_room() const {
    return inbox.size() < options.inbox_capacity && inbox_bytes < options.read_message_max;
  }

  // True when the reader may go on at once.
  bool push(WssIncoming item, bool last) {
    bool go_on;
    {
      std::lock_guard g(m);
      inbox_bytes += item.text.size();
      inbox.push_back(std::move(item));
      if (last) ended = true;
      go_on = !last && has_room();
      if (!last && !go_on) reading_paused = true;
    }
    wake();
    return go_on;
  }

  std::optional<WssIncoming> take() {
    std::lock_guard g(m);
    if (inbox.empty()) return std::nullopt;
    WssIncoming item = std::move(inbox.front());
    inbox.pop_front();
    inbox_bytes -= item.text.size();
    if (reading_paused && has_room()) {
      reading_paused = false;
      asio::post(strand, [self = shared_from_this()] {
        if (!self->is_closed) self->read_next();
      });
    }
    return item;
  }

  bool send(std::string frame) {
    if (is_closed) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    send_async(std::move(frame), [done](Status sent) { done->set_value(sent.ok()); });
    return result.get();
  }

  // A handler that is dropped unrun (the client went away first) still reports the failure.
  struct OnceDone {
    OnceDone() = default;
    OnceDone(const OnceDone&) = delete;
    OnceDone& operator=(const OnceDone&) = delete;
    SendDone fn;
    void operator()(Status sent) {
      if (auto f = std::exchange(fn, nullptr)) f(std::move(sent));
    }
    ~OnceDone() {
      if (fn) fn(failure(std::string(kClosedText)));
    }
  };

  void send_async(std::string frame, SendDone done) {
    auto once = std::make_shared<OnceDone>();
    once->fn = std::move(done);
    if (is_closed) return (*once)(failure(std::string(kClosedText)));
    asio::post(strand, [this, self = shared_from_this(), frame = std::move(frame), once]() mutable {
      if (is_closed) return (*once)(failure(std::string(kClosedText)));
      if (writes.size() >= options.max_queued_writes)
        return (*once)(failure("too many frames waiting to be sent"));
      writes.push_back({std::move(frame), [once](Status sent) { (*once)(std::move(sent)); }});
      if (!writing) write_next();
    });
  }

  // Frames done plus the bytes TLS could hand on towards the socket: TLS writes into its buffer
  // only as the socket takes them, so the count stands still once the peer's window is shut.
  uint64_t write_progress() {
    uint64_t bytes = 0;
    if (ws)
      if (BIO* out = SSL_get_wbio(ws->next_layer().native_handle()))
        bytes = BIO_number_written(out);
    return frames_written + bytes;
  }

  std::chrono::milliseconds watch_period() const {
    return std::max(std::chrono::milliseconds(50), options.idle_timeout / 4);
  }

  void watch_writes() {
    if (watching || options.idle_timeout <= std::chrono::milliseconds::zero()) return;
    watching = true;
    progress_seen = write_progress();
    progress_at = std::chrono::steady_clock::now();
    arm_write_watch();
  }

  void arm_write_watch() {
    write_watch.expires_after(watch_period());
    write_watch.async_wait([this, self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || is_closed || !writing) {
        watching = false;
        return;
      }
      auto now = std::chrono::steady_clock::now();
      if (uint64_t p = write_progress(); p != progress_seen) {
        progress_seen = p;
        progress_at = now;
      } else if (now - progress_at >= options.idle_timeout) {
        watching = false;
        return writes_stalled();
      }
      arm_write_watch();
    });
  }

  void writes_stalled() {
    auto seconds = (options.idle_timeout.count() + 999) / 1000;
    {
      std::lock_guard g(m);
      fault_text =
          "Nothing could be sent for " + std::to_string(seconds) + " s; the peer stopped reading";
    }
    close_now();
  }

  std::optional<std::string> fault() const {
    std::lock_guard g(m);
    return fault_text;
  }

  void write_next() {
    writing = true;
    watch_writes();
    ws->async_write(asio::buffer(writes.front().frame),
                    [this, self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                      PendingWrite w = std::move(writes.front());
                      writes.pop_front();
                      if (!ec) ++frames_written;
                      w.done(ec ? Status(failure(ec.message())) : Status());
                      writing = false;
                      if (ec) return close_now();
                      if (!writes.empty()) write_next();
                    });
  }
};

WssConnect WssClient::connect(const WssOptions& options, TaskControl* task) {
  auto impl = std::make_shared<Impl>(options, process_runtime().io());
  auto outcome = impl->connected.get_future();
  asio::post(impl->strand, [impl] { impl->begin_connect(); });
  std::optional<size_t> abort_id;
  if (task) abort_id = task->on_abort([impl] { impl->close(); });
  WssConnect result = outcome.get();
  if (task && abort_id) task->remove_on_abort(*abort_id);
  if (!result.error.empty() || (task && task->stop_requested())) {
    if (result.error.empty()) result.error = "Connection aborted";
    impl->shutdown();
    return result;
  }
  result.client = std::shared_ptr<WssClient>(new WssClient(impl));
  return result;
}

WssClient::~WssClient() {
  impl_->shutdown();
}

bool WssClient::send(std::string frame) {
  return impl_->send(std::move(frame));
}

void WssClient::send_async(std::string frame, std::function<void(Status)> done) {
  impl_->send_async(std::move(frame), std::move(done));
}

void WssClient::post(std::function<void()> fn) {
  if (impl_->is_closed) return;
  asio::post(impl_->strand, [impl = impl_, fn = std::move(fn)] {
    if (!impl->is_closed) fn();
  });
}

void WssClient::close() {
  impl_->close();
}

bool WssClient::closed() const {
  return impl_->is_closed;
}

std::optional<std::string> WssClient::fault() const {
  return impl_->fault();
}

std::optional<WssIncoming> WssClient::take() {
  return impl_->take();
}

void WssClient::set_notify(std::function<void()> notify) {
  impl_->set_notify(std::move(notify));
}

} // namespace mirevolt
