/*
 * Starts, reports and stops the one remote host server held in AppState::remote_host. A start,
 * serialised by a process-wide mutex, loads the config, may sweep stale listeners, binds the first
 * free port in the configured range and fills a shared RemoteServerState from the config. It then
 * wires a Listener that hands each accepted socket to an HTTP session, and starts a session-expiry
 * watch. The handle's shutdown undoes these once; stop and password changes reach the server only
 * through the state slot.
 */
#include "remote/host_server.hpp"

#include "app/config.hpp"
#include "base/paths.hpp"
#include "remote/http_session.hpp"
#include "remote/listener.hpp"
#include "remote/server_state.hpp"
#include "remote/session_expiry.hpp"
#include "remote/stale_sweep.hpp"
#include "remote/tunnel.hpp"

#include <sys/utsname.h>

#include <mutex>
#include <thread>

namespace mirevolt {
namespace {

// Case-insensitive match against exactly "localhost", so the status does not list the same URL
// twice.
bool iequals_localhost(std::string_view s) {
  if (s.size() != 9) return false;
  for (size_t i = 0; i < 9; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != "localhost"[i]) return false;
  return true;
}

std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}

} // namespace

// One process-wide object; start_remote_host copies it on entry, so an edit takes effect on the
// next start.
RemoteHostSettings& remote_host_settings() {
  static RemoteHostSettings settings;
  return settings;
}

ordered_json remote_host_status(const RemoteHostHandle* h) {
  ordered_json s;
  s["running"] = h != nullptr;
  s["port"] = h ? ordered_json(h->port) : ordered_json(nullptr);
  s["hostName"] = h ? ordered_json(h->host_name) : ordered_json(nullptr);
  ordered_json urls = ordered_json::array();
  if (h) {
    urls.push_back("http://localhost:" + std::to_string(h->port) + "/");
    if (!h->host_name.empty() && !iequals_localhost(h->host_name))
      urls.push_back("http://" + h->host_name + ":" + std::to_string(h->port) + "/");
  }
  s["urls"] = std::move(urls);
  return s;
}

ordered_json remote_host_status(AppState& state) {
  auto slot = state.remote_host.lock();
  return remote_host_status(slot->get());
}

std::string remote_host_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto v = env_utf8(name)) return *v;
  utsname u;
  // The kernel's node name is used only when it is non-empty and valid UTF-8.
  if (uname(&u) == 0 && u.nodename[0] && is_valid_utf8(u.nodename)) return u.nodename;
  return "localhost";
}

Result<ordered_json> start_remote_host(const AppHandlePtr& app, const AppStatePtr& state,
                                       Runtime& runtime) {
  // Held for the whole start, so two concurrent starts cannot both bind; the second finds the slot
  // filled and returns its status.
  std::lock_guard serial(start_mutex());
  if (auto slot = state->remote_host.lock(); *slot) return remote_host_status(slot->get());

  Config config = load_config();
  if (!config.remotePassword) return failure("Set a remote password before starting remote access");
  std::string host_name = remote_host_name();
  const RemoteHostSettings settings = remote_host_settings();

  std::filesystem::path program;
  if (settings.sweep_program)
    program = *settings.sweep_program;
  else if (auto exe = executable_path())
    program = *exe;
  // When the sweep reports true, the bind loop waits a second before trying the range.
  if (!program.empty() && sweep_stale_listeners(settings.first_port, settings.last_port, program))
    std::this_thread::sleep_for(std::chrono::seconds(1));

  bool lan = config.remoteExposureMode == RemoteExposureMode::Lan;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  uint16_t port = 0;
  // p is 32-bit, so the loop still ends when last_port is 65535. Ports are tried in order, a
  // failed bind is dropped without a message, and only when all fail does the error below appear.
  for (uint32_t p = settings.first_port; p <= settings.last_port && !acceptor; ++p) {
    auto bound = remote_bind_listener(runtime.io(), static_cast<uint16_t>(p), lan);
    if (bound) {
      acceptor = std::move(*bound);
      boost::system::error_code ec;
      port = acceptor->local_endpoint(ec).port(); // port 0 takes an ephemeral one
    }
  }
  if (!acceptor)
    return failure("Ports " + std::to_string(settings.first_port) + "-" +
                   std::to_string(settings.last_port) +
                   " all in use. Restart your PC to clear zombie sockets.");

  auto server = std::make_shared<RemoteServerState>(settings.clock);
  server->app = app;
  server->app_state = state;
  server->blocking = &runtime.remote_pool();
  server->logins = &runtime.login_pool();
  server->host_name = host_name;
  server->port = port;
  server->allowed_origins = config.remoteAllowedOrigins;
  server->session_expiry_secs = config.remoteSessionExpiry;
  // TunnelOnly mode sets both the Secure cookie flag and tunnel_only, which login later passes on
  // to choose the client address for its attempt limiter.
  server->secure_cookie = config.remoteExposureMode == RemoteExposureMode::TunnelOnly;
  server->tunnel_only = server->secure_cookie;
  server->lan = lan;
  server->password_hash.set(config.remotePassword);
  // The limit in force now: start-up has raised it as far as it goes.
  server->connections = std::make_shared<ConnectionLimits>(connection_caps_for(open_files_limit()));

  // The accept callback holds the server by shared pointer, so the state lives at least as long as
  // the listener keeps the callback.
  auto listener = std::make_shared<Listener>(runtime.io(), std::move(*acceptor),
                                             [server](boost::asio::ip::tcp::socket socket) {
                                               run_http_session(std::move(socket), server);
                                             });
  listener->start();
  auto stop_expiry_watch = watch_session_expiry(runtime.io().get_executor(), server);

  auto handle = std::make_shared<RemoteHostHandle>();
  handle->host_name = host_name;
  handle->port = port;
  handle->server = server;
  // The once flag lets shutdown be called any number of times while its steps run once. The expiry
  // watch and listener stop first, so no new connection arrives while the sockets close and the
  // sessions clear.
  handle->shutdown = [listener, server, stop_expiry_watch,
                      once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      stop_expiry_watch();
      listener->stop();
      server->sockets.close_all(true);
      server->sessions.clear();
    });
  };
  // The slot is filled only after everything runs, and start_mutex is still held, so no other
  // start sees a half-built server.
  auto slot = state->remote_host.lock();
  *slot = handle;
  return remote_host_status(handle.get());
}

void remote_host_stop(AppState& state) {
  // exchange empties the slot before shutdown runs, so status and password changes made meanwhile
  // see no server.
  auto handle = state.remote_host.exchange(nullptr);
  if (handle && handle->shutdown) handle->shutdown();
  // A tunnel left running would publish whatever server takes the port next.
  stop_tunnel(state);
}

void remote_host_password_changed(AppState& state, const std::optional<std::string>& hash) {
  // A copy of the shared pointer keeps the server alive for this update even if a stop empties the
  // slot meanwhile.
  std::shared_ptr<RemoteHostHandle> handle = state.remote_host.copy();
  if (!handle || !handle->server) return;
  handle->server->password_hash.set(hash);
  // Clearing the sessions after setting the new hash signs out everyone who logged in under the
  // old password.
  handle->server->sessions.clear();
  handle->server->sockets.close_all(false);
}

} // namespace mirevolt
