/*
 * Serves a short-lived local HTTP endpoint that receives a sign-in code from the browser.
 * open_callback_server makes a random nonce and binds a listener on an OS-chosen port, not on all
 * interfaces. Both go into state shared by every connection. wait starts the accept loop and
 * blocks the sign-in task on the CodeChannel. Each connection runs as a coroutine on its own
 * strand: it checks the path, the method and the nonce, then hands the code over through
 * send_code. The waiter ends on a message, an abort, the end of the accept loop or the deadline,
 * then closes the listener on the loop's executor.
 */
#include "cloud/callback_server.hpp"

#include "cloud/code_channel.hpp"
#include "remote/form_query.hpp"
#include "remote/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>

namespace mirevolt {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Only this path is answered; any other gets 404, whatever the method.
constexpr std::string_view kRoute = "/auth/callback";
// 16 << 10 = 16384 bytes, applied separately to the header and to the body.
constexpr size_t kRequestLimit = 16u << 10;
constexpr auto kCloseWait = std::chrono::milliseconds(500);

} // namespace

std::string callback_error_page(std::string_view message) {
  return "<html><body "
         "style=\"background:#1e1e2e;color:#f38ba8;font-family:sans-serif;display:flex;justify-"
         "content:center;align-items:center;height:100vh\"><h1>" +
         std::string(message) + "</h1></body></html>";
}

// The page redirects twice: a meta refresh after 2 s and a script after 1.5 s, both to
// flow.redirect_url.
std::string callback_success_page(const CallbackFlow& flow) {
  return "<html><head><meta http-equiv=\"refresh\" content=\"2;url=" + flow.redirect_url +
         "\"></head>"
         "<body "
         "style=\"background:#1e1e2e;color:#a6e3a1;font-family:sans-serif;display:flex;justify-"
         "content:center;align-items:center;height:100vh\">"
         "<div style=\"text-align:center\"><h1 style=\"margin-bottom:8px\">" +
         flow.heading + "</h1><p style=\"color:#a6adc8\">" + flow.subtitle +
         "</p></div><script>setTimeout(function(){location.href='" + flow.redirect_url +
         "'},1500)</script></body></html>";
}

// 16 random bytes become 32 lowercase hex characters; an empty string signals a failed random
// source, and open_callback_server refuses to start on it.
std::string new_callback_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  // Wipes the raw random bytes from the stack; only their hex copy survives.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies; the length test comes
// first because it needs equal sizes.
bool callback_nonce_matches(std::string_view expected, std::string_view given) {
  return expected.size() == given.size() &&
         CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

namespace {

// Shared by the server and every connection; read-only after the set-up.
struct AuthCallbackState {
  AuthCallbackState(std::string n, std::shared_ptr<CodeChannel> channel, CallbackFlow f,
                    std::chrono::milliseconds idle)
      : nonce(std::move(n)), sender(std::move(channel)), flow(std::move(f)), idle_limit(idle) {}
  std::string nonce;
  CodeSender sender;
  CallbackFlow flow;
  std::chrono::milliseconds idle_limit;
};

using Response = http::response<http::string_body>;
using Request = http::request<http::string_body>;

// prepare_payload sets Content-Length to 0 for the empty body; keep-alive follows the request.
Response empty_answer(const Request& req, http::status status) {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response html_answer(const Request& req, std::string body) {
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Sends without blocking the event loop: with the slot taken, sleeps on a timer that a free
// slot or the receiver's end cancels. True when the message went to a flow still waiting.
net::awaitable<bool> send_code(const AuthCallbackState& state, json message) {
  auto executor = co_await net::this_coro::executor;
  // The timer expires at time_point::max, so it only completes when cancelled; it is shared so the
  // wake callback can hold it after this frame moves on.
  auto timer = std::make_shared<net::steady_timer>(executor, net::steady_timer::time_point::max());
  for (;;) {
    auto sent = state.sender.channel().send_or_wait(
        message, [timer, executor] { net::post(executor, [timer] { timer->cancel(); }); });
    // Sent gives true; any other result except Wait gives false, and the page then reports the
    // sign-in as not waiting.
    if (sent != CodeChannel::Send::Wait) co_return sent == CodeChannel::Send::Sent;
    boost::system::error_code ec;
    // The error is ignored: cancellation is the expected wake-up, after which the send is tried
    // again.
    co_await timer->async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

net::awaitable<Response> respond(const Request& req, const AuthCallbackState& state) {
  std::string_view target = req.target();
  // Splits at the first '?': "/auth/callback?code=x&nonce=y" gives path "/auth/callback" and query
  // "code=x&nonce=y"; with no '?' the query is empty.
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path != kRoute) co_return empty_answer(req, http::status::not_found);
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response res = empty_answer(req, http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    co_return res;
  }
  QueryMap params = decode_form_query(query);
  auto nonce = params.find("nonce");
  // A missing nonce parameter is compared as "", which never matches the 32-character nonce.
  if (!callback_nonce_matches(state.nonce, nonce == params.end() ? "" : nonce->second))
    co_return html_answer(req, callback_error_page(kInvalidAuthRequest));
  auto code = params.find("code");
  if (code == params.end() || code->second.empty())
    co_return html_answer(req, callback_error_page(state.flow.missing_code_message));
  // The page tells what happened to this code: taken by the sign-in, which goes on in the
  // application, or arrived after the sign-in had ended (aborted, timed out, or done).
  bool taken = co_await send_code(state, state.flow.code_message(params, code->second));
  co_return html_answer(req, taken ? callback_success_page(state.flow)
                                   : callback_error_page(kSignInNotWaiting));
}

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<AuthCallbackState> st) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    // A parser reads one message, so each request gets a new one; the buffer persists so bytes
    // already read past this request stay for the next.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kRequestLimit);
    parser.body_limit(kRequestLimit);
    // A silent browser cannot keep the connection, and so the sending end, for ever.
    stream.expires_after(st->idle_limit);
    // An expired deadline surfaces here as ec and ends the connection.
    co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    Request req = parser.release();
    Response res = co_await respond(req, *st);
    bool keep = res.keep_alive();
    // The deadline is renewed so a reader that stops reading cannot hold the write open.
    stream.expires_after(st->idle_limit);
    // HEAD reuses the full response's headers with an empty body: nothing follows the header,
    // while Content-Length still gives the size the GET body would have.
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> head{std::move(res.base())};
      head.content_length(res.body().size());
      co_await http::async_write(stream, head, net::redirect_error(net::use_awaitable, ec));
    } else {
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    }
    if (ec || !keep) break;
  }
  // Errors are ignored; the peer may already have closed the socket.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

// Temporary or per-connection failures, including running out of descriptors or memory; any other
// errno ends the accept loop.
bool accept_retryable(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
         err == EPROTO || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

} // namespace

struct CallbackServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& context, tcp::acceptor a, std::shared_ptr<CodeChannel> ch,
       std::shared_ptr<AuthCallbackState> st)
      : io(context), acceptor(std::move(a)), channel(std::move(ch)), state(std::move(st)) {}

  net::io_context& io;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::shared_ptr<CodeChannel> channel;
  std::shared_ptr<AuthCallbackState> state;
  // Atomic because the caller's thread, the abort callback and the event loop all read and write
  // these flags.
  std::atomic<bool> started{false}, closing{false}, closed{false}, ended{false}, aborted{false};

  void start() {
    // exchange makes start run the loop once, however often wait is called.
    if (started.exchange(true)) return;
    net::co_spawn(acceptor.get_executor(), accept_loop(shared_from_this()), net::detached);
  }

  // Stops listening and returns once the socket is closed (or after a short bound, should the
  // event loop be gone).
  void close() {
    // closing is set before the closed test, so an accept loop ended by this close is not reported
    // as ended.
    closing = true;
    if (closed) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The acceptor is closed on its own executor, not on the caller's thread; the captured self
    // keeps Impl alive until the lambda runs.
    net::post(acceptor.get_executor(), [self = shared_from_this(), done] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
      self->closed = true;
      done->set_value();
    });
    // If the event loop no longer runs, the lambda never does, and this returns after 500 ms
    // instead of blocking.
    finished.wait_for(kCloseWait);
  }

  void cancel() {
    // aborted is set before the poke, so the woken waiter's predicate sees it.
    aborted = true;
    close();
    channel->poke();
  }

  static net::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    boost::system::error_code ec;
    bool failed = false;
    while (!failed) {
      // Waits for readability, then accepts by hand with accept4; the inner loop keeps accepting
      // until accept4 fails, and a retryable errno returns here to wait again.
      co_await self->acceptor.async_wait(tcp::acceptor::wait_read,
                                         net::redirect_error(net::use_awaitable, ec));
      if (ec || !self->acceptor.is_open()) break;
      // accept4 sets close-on-exec atomically: a terminal spawned meanwhile must not inherit it.
      for (;;) {
        int fd = ::accept4(self->acceptor.native_handle(), nullptr, nullptr,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          failed = !accept_retryable(errno);
          break;
        }
        // Each connection gets its own strand, so its handlers never run concurrently with one
        // another.
        tcp::socket socket(net::make_strand(self->io));
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
          ::close(fd);
          continue;
        }
        auto executor = socket.get_executor();
        net::co_spawn(executor, serve_connection(std::move(socket), self->state), net::detached);
      }
    }
    // ended is reported only when the loop stopped without a close being requested; the poke wakes
    // wait so it can answer ServerEnded.
    if (!self->closing) {
      self->ended = true;
      self->channel->poke();
    }
  }
};

CallbackServer::CallbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() {
  // Closes the listener before the receiver is released.
  impl_->close();
  impl_->channel->release_receiver();
}

uint16_t CallbackServer::port() const {
  return impl_->port;
}

const std::string& CallbackServer::nonce() const {
  return impl_->state->nonce;
}

CallbackWait CallbackServer::wait(TaskControl& task, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  impl_->start();
  // The callback holds its own reference to impl, so it stays valid even if it runs during or
  // after this call.
  size_t abort_id = task.on_abort([impl = impl_] { impl->cancel(); });
  impl_->channel->wait_until(deadline, [&] { return impl_->aborted || impl_->ended; });
  // Removed before close, so an abort from now on no longer reaches this server.
  task.remove_on_abort(abort_id);
  impl_->close();

  // Whatever the outcome, no later code is taken: its page must not say it was received.
  std::optional<json> message = impl_->channel->take_last();
  // The checks run in order: an abort beats a code that has already arrived, and a message beats
  // closed, ended and timeout. For example, a code that arrives as the deadline passes still
  // yields Message.
  if (impl_->aborted || task.stop_requested()) return {CallbackOutcome::Aborted, nullptr};
  if (message) return {CallbackOutcome::Message, std::move(*message)};
  if (impl_->channel->closed()) return {CallbackOutcome::Closed, nullptr};
  if (impl_->ended) return {CallbackOutcome::ServerEnded, nullptr};
  return {CallbackOutcome::TimedOut, nullptr};
}

void CallbackServer::cancel() {
  impl_->cancel();
}

TaskHandle spawn_callback_flow(std::shared_ptr<CallbackServer> server,
                               std::function<void(CallbackServer&, TaskControl&)> flow) {
  std::weak_ptr<CallbackServer> weak = server;
  // The task's lambda keeps the server alive until the flow returns; the abort callback holds only
  // the weak pointer.
  TaskHandle task = spawn_task(
      [server, flow = std::move(flow)](TaskControl& control) { flow(*server, control); });
  // Shut at once on abort, even before the flow has started to wait; the abort does not keep
  // the server alive.
  task.control()->on_abort([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return task;
}

Result<std::unique_ptr<CallbackServer>> open_callback_server(net::io_context& io, CallbackFlow flow,
                                                             std::chrono::milliseconds idle_limit) {
  std::string nonce = new_callback_nonce();
  if (nonce.empty()) return failure("random source unavailable");
  auto channel = std::make_shared<CodeChannel>();
  auto state =
      std::make_shared<AuthCallbackState>(std::move(nonce), channel, std::move(flow), idle_limit);
  // Port 0 lets the system choose a free port, which is read back from local_endpoint below.
  auto acceptor = remote_bind_listener(io, 0, /*all_interfaces=*/false);
  if (!acceptor) return failure(acceptor.error());
  boost::system::error_code ec;
  uint16_t port = acceptor->local_endpoint(ec).port();
  if (ec) return failure(ec.message());
  auto impl = std::make_shared<CallbackServer::Impl>(io, std::move(*acceptor), channel, state);
  // The port is stored for port() to report, so the sign-in can build its callback address.
  impl->port = port;
  return std::make_unique<CallbackServer>(std::move(impl));
}

} // namespace mirevolt
