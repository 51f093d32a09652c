/*
 * Runs a repeating check that closes registered sockets whose login session has ended. ExpiryWatch
 * holds a steady timer on its own strand and only a weak reference to the server state, so the
 * watch never keeps the server alive. tick runs one pass and then rearms the timer. The stop
 * function posts to the same strand, which keeps the stopped flag and the timer off any other
 * thread.
 */
#include "remote/session_expiry.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace mirevolt {

namespace net = boost::asio;

namespace {

struct ExpiryWatch : std::enable_shared_from_this<ExpiryWatch> {
  ExpiryWatch(const net::any_io_executor& executor, std::weak_ptr<RemoteServerState> state)
      : timer(net::make_strand(executor)), state(std::move(state)) {}

  void tick() {
    auto s = state.lock();
    if (stopped || !s) return;
    close_sockets_of_ended_sessions(*s);
    // The state is released before waiting, so it is not held across the one-second pause.
    s.reset();
    timer.expires_after(kSessionExpiryCheck);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      // A cancelled or failed wait ends the loop instead of rearming it.
      if (!ec) self->tick();
    });
  }

  net::steady_timer timer;
  std::weak_ptr<RemoteServerState> state;
  bool stopped = false;
};

} // namespace

void close_sockets_of_ended_sessions(RemoteServerState& state) {
  for (const std::string& owner : state.sockets.owners())
    if (!state.sessions.live(owner)) state.sockets.close_owned_by(owner);
}

std::function<void()> watch_session_expiry(const net::any_io_executor& executor,
                                           const RemoteServerStatePtr& state) {
  auto watch = std::make_shared<ExpiryWatch>(executor, state);
  // The first pass runs at once, on the timer's strand.
  net::post(watch->timer.get_executor(), [watch] { watch->tick(); });
  return [watch] {
    net::post(watch->timer.get_executor(), [watch] {
      // After this, a tick that is already queued returns without a pass.
      watch->stopped = true;
      watch->timer.cancel();
    });
  };
}

} // namespace mirevolt
