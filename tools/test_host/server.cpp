/*
 * Runs the test host's loopback server on one io thread: accept_loop spawns an http_session per
 * connection, which answers requests from the embedded front end and the /__host/ control paths,
 * or hands a same-origin upgrade on the socket path to a PageSocket. A PageSocket parses each page
 * message, sending invokes to the dispatcher and plug-in calls to HostControls, and queues replies
 * for one-at-a-time writing. Events and terminal output may come from any thread; deliver_output
 * posts them to the io thread, which alone touches the sockets_ set, and fans them out to every
 * registered page.
 */
#include "server.hpp"

#include "bridge_script.hpp"
#include "embed/content_policy.hpp"
#include "embed/embedded_files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

namespace mirevolt::test_host {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// 4 MiB cap on an HTTP request body and on one incoming WebSocket message.
constexpr size_t kMaxBody = 4 << 20;
// What a page may have waiting: well above the window's output share (4 MiB, base64 in JSON)
// so a paced terminal never reaches it; a page that stops reading does.
constexpr size_t kMaxQueuedBytes = 32u << 20;

// One page's socket; every member runs on the single io thread.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
public:
  PageSocket(tcp::socket socket, std::shared_ptr<Server> server)
      : ws_(std::move(socket)), server_(std::move(server)) {}

  // self keeps the socket alive for the whole coroutine; the page is registered only after a
  // successful handshake and removed when a read fails, including the failure caused by send
  // closing the socket.
  net::awaitable<void> run(Request req) {
    auto self = shared_from_this();
    beast::error_code ec;
    ws_.read_message_max(kMaxBody);
    co_await ws_.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    server_->add_socket(self);
    beast::flat_buffer buf;
    for (;;) {
      co_await ws_.async_read(buf, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      // Each message is handled fully before the buffer is cleared for the next read.
      handle(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
    server_->remove_socket(self);
  }

  // `written` is released once the text has been written to the page or dropped with it.
  void send(std::string text, std::shared_ptr<void> written = nullptr) {
    // A page that stops reading is dropped rather than queued for without end.
    if (queued_bytes_ + text.size() > kMaxQueuedBytes) {
      // Closing makes the pending read in run fail, which removes the page from the server; the
      // text is discarded and this call's reference to `written` is released on return.
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    queued_bytes_ += text.size();
    out_.push_back({std::move(text), std::move(written)});
    // A WebSocket allows one async_write in flight, so a new message starts writing only when none
    // is running; otherwise the running write's handler reaches it.
    if (!writing_) write_next();
  }

private:
  // The text stays in the deque until its write completes, because async_write reads it in place;
  // holding `written` keeps the shared release pending until then.
  struct Outgoing {
    std::string text;
    std::shared_ptr<void> written;
  };

  // Requires out_ to be non-empty; the front entry is the one written.
  void write_next() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(out_.front().text),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      // The front is the message just written; on error the rest of the queue is
                      // dropped too, releasing every held `written` so paced senders are not left
                      // waiting.
                      self->queued_bytes_ -= self->out_.front().text.size();
                      self->out_.pop_front();
                      if (ec) {
                        self->out_.clear();
                        self->queued_bytes_ = 0;
                      }
                      if (self->out_.empty())
                        self->writing_ = false;
                      else
                        self->write_next();
                    });
  }

  // Keys are in fixed order; for example ok value 5 with id 3 gives
  // {"data":5,"id":3,"type":"result"}, while a failure puts the error as JSON under "data" with
  // type "error".
  static std::string reply_text(const json& id, const Answer& a) {
    std::string data = a.is_ok() ? dump_json(a.value) : dump_json(json(a.error));
    return "{\"data\":" + data + ",\"id\":" + dump_json(id) + ",\"type\":\"" +
           (a.is_ok() ? "result" : "error") + "\"}";
  }

  void handle(const std::string& text) {
    // Malformed, too deep, duplicate-keyed or non-object messages are ignored with no reply, so
    // the page's request stays unanswered.
    auto parsed = parse_json(text, {.max_depth = 128, .reject_duplicates = true});
    if (!parsed || !parsed->is_object()) return;
    const json& msg = *parsed;
    json id = msg.value("id", json());
    std::string type = msg.value("type", std::string());
    // Missing or non-object args become an empty object for both invokes and plug-in calls.
    json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : json::object();

    if (type == "invoke") {
      std::string cmd = msg.value("cmd", std::string());
      server_->controls().record_invoke(cmd, args);
      // The dispatcher may answer on another thread and after the page is gone: the reply is
      // posted back to the io thread, and the weak pointer drops it if the socket has closed.
      std::weak_ptr<PageSocket> weak = weak_from_this();
      net::io_context& io = server_->io();
      server_->dispatcher().dispatch_or_not_found({cmd, args, [weak, &io, id](Answer a) {
                                                     net::post(io, [weak, id, a = std::move(a)] {
                                                       if (auto s = weak.lock())
                                                         s->send(reply_text(id, a));
                                                     });
                                                   }});
    } else if (type == "plugin") {
      // Plug-in calls are answered at once on the io thread, without the dispatcher.
      PluginAnswer p = server_->controls().call(msg.value("name", std::string()), args);
      Answer a = p.error ? Answer::fail(*p.error) : Answer::ok(ordered_json(p.value));
      send(reply_text(id, a));
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Server> server_;
  // Messages waiting or being written; the front is in flight while writing_ is true.
  std::deque<Outgoing> out_;
  bool writing_ = false;
  // Sum of the text sizes in out_, checked against kMaxQueuedBytes before each push.
  size_t queued_bytes_ = 0;
};

namespace {

// Every response is no-store and keeps the connection only if the request did; prepare_payload
// sets the length from the body.
Response make_response(const Request& req, http::status status, std::string body,
                       std::string_view mime) {
  Response res{status, req.version()};
  res.set(http::field::content_type, mime);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, const json& body) {
  return make_response(req, status, dump_json(body), "application/json");
}

std::optional<json> json_body(const Request& req) {
  auto parsed = parse_json(req.body(), {.max_depth = 128, .reject_duplicates = true});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// records and status answer any method; the other paths need POST and, except reset, a JSON object
// body, so an unknown path gets 405 on GET and 400 on a bad body before 404.
Response handle_control(Server& server, const Request& req, std::string_view path) {
  if (path == "/__host/records")
    return json_response(req, http::status::ok, server.controls().records());
  if (path == "/__host/status")
    return json_response(req, http::status::ok, {{"sockets", server.socket_count()}});
  if (req.method() != http::verb::post)
    return make_response(req, http::status::method_not_allowed, "", "text/plain");
  if (path == "/__host/reset") {
    server.controls().reset();
    return json_response(req, http::status::ok, true);
  }
  auto body = json_body(req);
  if (!body)
    return make_response(req, http::status::bad_request, "JSON object expected", "text/plain");
  if (path == "/__host/emit") {
    std::string event = body->value("event", std::string());
    if (Status sent = emit(server.app(), event, body->value("payload", json())); !sent)
      return make_response(req, http::status::bad_request, sent.error(), "text/plain");
    return json_response(req, http::status::ok, true);
  }
  if (path == "/__host/queue") {
    // A string "error" turns the queued answer into a rejection; "value" defaults to null.
    PluginAnswer a{body->value("value", json()), std::nullopt};
    if (body->contains("error") && (*body)["error"].is_string())
      a.error = (*body)["error"].get<std::string>();
    server.controls().enqueue(body->value("name", std::string()), std::move(a));
    return json_response(req, http::status::ok, true);
  }
  return make_response(req, http::status::not_found, "Not found", "text/plain");
}

// The query string is cut off before routing; the bridge script answers any method, embedded files
// only GET and HEAD.
Response handle_request(Server& server, const Request& req) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with("/__host/")) {
    if (path == kBridgeScriptPath)
      return make_response(req, http::status::ok, std::string(bridge_script()), "text/javascript");
    return handle_control(server, req, path);
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return make_response(req, http::status::method_not_allowed, "", "text/plain");
  auto file = find_embedded_file(path);
  if (!file) return make_response(req, http::status::not_found, "Not found", "text/plain");
  // Only index.html gets the bridge tag and the policy header; every other file is sent as stored.
  if (file->path != "index.html")
    return make_response(req, http::status::ok, std::string(file->bytes), file->mime);
  Response res = make_response(req, http::status::ok, inject_bridge(file->bytes), file->mime);
  // The desktop window's policy, so a page that breaks it fails here too.
  res.set("Content-Security-Policy", content_security_policy("", "'self' ws://127.0.0.1:*"));
  return res;
}

// Serves requests on one connection in turn until an error, a response without keep-alive, or an
// upgrade, which hands the socket to a PageSocket and ends the session.
net::awaitable<void> http_session(tcp::socket socket, std::shared_ptr<Server> server) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  beast::error_code ec;
  for (;;) {
    // A fresh parser per request, since a parser holds one message; the buffer persists so bytes
    // read past one request feed the next.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      std::string_view target = req.target();
      // An upgrade to any other path closes the connection without a reply.
      if (target.substr(0, target.find('?')) != kSocketPath) co_return;
      // Only the host's own pages may open the socket.
      auto origin = req.find(http::field::origin);
      if (origin != req.end() && origin->value() != "http://" + std::string(req[http::field::host]))
        co_return;
      auto page = std::make_shared<PageSocket>(stream.release_socket(), server);
      co_await page->run(std::move(req));
      co_return;
    }
    Response res = handle_request(*server, req);
    bool keep = res.keep_alive();
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    if (ec || !keep) break;
  }
  // Half-closes after the last response so the peer reads to the end of the stream.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Server> server) {
  beast::error_code ec;
  for (;;) {
    tcp::socket socket =
        co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    // operation_aborted comes from closing or cancelling the acceptor and ends the loop; any other
    // accept error is skipped and accepting continues.
    if (ec == net::error::operation_aborted) co_return;
    if (ec) continue;
    // Each connection runs detached, holding its own shared_ptr to the server.
    net::co_spawn(acceptor.get_executor(), http_session(std::move(socket), server), net::detached);
  }
}

} // namespace

Server::Server(net::io_context& io, Dispatcher& dispatcher, AppHandlePtr app,
               HostControls& controls)
    : io_(io), acceptor_(io), dispatcher_(dispatcher), app_(std::move(app)), controls_(controls) {}

// Port 0 lets the system choose a free port, read back from local_endpoint; open, bind and listen
// throw on failure, and shared_from_this requires the Server to be owned by a shared_ptr.
uint16_t Server::start() {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  net::co_spawn(io_, accept_loop(acceptor_, shared_from_this()), net::detached);
  return acceptor_.local_endpoint().port();
}

// An event is output with no pacing callback.
void Server::deliver_event(const std::string& event, const json& payload) {
  deliver_output(event, payload, nullptr);
}

void Server::deliver_output(const std::string& event, const json& payload,
                            std::function<void()> taken) {
  std::string text = dump_json(json{{"event", event}, {"payload", payload}, {"type", "event"}});
  // Released by the last page that has it written, as the window acknowledges what it took.
  std::shared_ptr<void> written;
  // The pointer holds null, but its deleter runs taken when the last copy goes: each page's queued
  // entry holds one, so taken follows the last write or drop; with no pages the posted lambda
  // holds the last copy and taken runs right after it.
  if (taken) written = std::shared_ptr<void>(nullptr, [taken = std::move(taken)](void*) { taken(); });
  // Posting moves the fan-out onto the io thread, the only thread that touches sockets_, so
  // callers may be on any thread.
  net::post(io_, [self = shared_from_this(), text = std::move(text), written = std::move(written)] {
    for (const auto& s : self->sockets_)
      s->send(text, written);
  });
}

} // namespace mirevolt::test_host
