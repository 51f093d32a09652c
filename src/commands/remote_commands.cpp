/*
 * Declares the remote host, tunnel, password, client and clipboard commands as a CommandList for
 * the dispatcher. Each entry pairs a name, whether it runs inline or spawned, and a body taking a
 * Call, then sets its remote use with `.with(...)`: refused ones are turned away when a remote
 * caller sends them, as_is ones run the same body once the listed arguments check out, and the
 * three declared with an empty body run only the remote body given to remote::only. Shared state
 * is reached through c.state(), whose tunnel slot and client map are read under their locks.
 */
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "remote/clients.hpp"
#include "remote/clipboard.hpp"
#include "remote/host_server.hpp"
#include "remote/password.hpp"
#include "remote/tunnel.hpp"
#include "remote/tunnel_download.hpp"

namespace mirevolt {
namespace {

// Reports the tunnel from one look at its locked slot: running is whether the slot holds a tunnel,
// url is its url or null, and hasCloudflared is whether the cloudflared program is found.
Answer tunnel_status(Call& c) {
  ordered_json s;
  auto slot = c.state().tunnel.lock();
  s["running"] = *slot != nullptr;
  s["url"] = *slot ? ordered_json((*slot)->url) : ordered_json(nullptr);
  s["hasCloudflared"] = tunnel_find_cloudflared().has_value();
  return Answer::ok(std::move(s));
}

// The new hash (or none) is saved first; only then does a running server take it.
Answer store_password(Call& c, const std::optional<std::string>& hash) {
  // On a failed save the error is answered and the running server keeps its old hash.
  if (Status saved = update_config([&](Config& cfg) { cfg.remotePassword = hash; }); !saved)
    return Answer::fail(std::move(saved).error());
  remote_host_password_changed(c.state(), hash);
  return Answer::ok(true);
}

// Checks that the plain password is acceptable, hashes it, and stores only the hash; a failed
// check or hash answers its error and nothing is saved.
Answer set_password(Call& c) {
  std::string password = c.string("password");
  if (Status usable = check_remote_password(password); !usable)
    return Answer::fail(std::move(usable).error());
  auto hashed = remote_password_hash(password);
  if (!hashed) return Answer::fail(std::move(hashed).error());
  return store_password(c, *hashed);
}

// Reads the saved config, not the running server; hasPassword tells only whether a hash is stored,
// and the hash itself is never answered.
Answer auth_info(Call&) {
  Config config = load_config();
  ordered_json j;
  j["hasPassword"] = config.remotePassword.has_value();
  j["sessionExpiry"] = config.remoteSessionExpiry;
  return Answer::ok(std::move(j));
}

// One entry per client in the map, described by remote_client_info with its id, built while the
// client map is locked.
Answer list_clients(Call& c) {
  ordered_json out = ordered_json::array();
  auto clients = c.state().remote_clients.lock();
  for (const auto& [id, client] : *clients)
    out.push_back(ordered_json(remote_client_info(id, *client)));
  return Answer::ok(std::move(out));
}

Answer get_clipboard(Call&) {
  return answer(clipboard_get_text());
}

Answer set_clipboard(Call& c) {
  std::string text = c.string("text");
  // A failed write answers its error text; success answers true.
  if (Status done = clipboard_set_text(std::move(text)); !done) return Answer::fail(done.error());
  return Answer::ok(true);
}

} // namespace

CommandList remote_commands() {
  using enum RunMode;
  using enum RemoteArg;
  return {
      Command{"start_remote_host", Spawned,
              [](Call& c) {
                return answer(start_remote_host(c.app_ptr(), c.state_ptr(), c.runtime()));
              }}
          .with(remote::refused()),
      Command{"get_remote_host_status", Inline,
              [](Call& c) { return answer(remote_host_status(c.state())); }}
          .with(remote::as_is()),
      Command{"stop_remote_host", Inline,
              [](Call& c) {
                // The status is read after the stop, so the caller sees the host as stopped.
                remote_host_stop(c.state());
                return answer(remote_host_status(c.state()));
              }}
          .with(remote::refused()),
      Command{"get_tunnel_status", Inline, tunnel_status}.with(remote::as_is()),
      Command{"start_tunnel", Spawned, [](Call& c) { return answer(start_tunnel(c.state_ptr())); }}
          .with(remote::refused()),
      Command{"stop_tunnel", Inline, [](Call& c) { return answer(stop_tunnel(c.state())); }}.with(
          remote::refused()),
      Command{"download_cloudflared", Spawned,
              [](Call&) {
                // Takes no arguments and no state: the release comes from the stored setting and
                // the target from the current user's directories.
                return answer(
                    download_cloudflared(cloudflared_release_setting(), current_user_dirs()));
              }}
          .with(remote::refused()),
      Command{"set_remote_password", Inline, set_password}.with(remote::as_is({{"password", Str}})),
      Command{"clear_remote_password", Inline,
              [](Call& c) { return store_password(c, std::nullopt); }}
          .with(remote::as_is()),
      Command{"get_remote_auth_info", Inline, auth_info}.with(remote::as_is()),
      Command{"kick_client", Inline,
              [](Call& c) {
                // A failed kick answers its error; a successful one answers true rather than
                // kick_client's own value.
                if (auto done = kick_client(c.state(), c.string("clientId")); !done)
                  return answer(std::move(done));
                return answer(true);
              }}
          .with(remote::as_is({{"clientId", Str}})),
      // A remote caller's own: the devices logged in, and the desktop's clipboard.
      Command{"list_clients", Inline, {}}.with(remote::only(list_clients)),
      Command{"get_clipboard", Inline, {}}.with(remote::only(get_clipboard)),
      Command{"set_clipboard", Inline, {}}.with(remote::only(set_clipboard, {{"text", Str}})),
  };
}

} // namespace mirevolt
