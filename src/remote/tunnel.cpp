/*
 * Starts the quick tunnel program against the running remote host and keeps its record in the
 * shared state. start_tunnel serialises starts, finds the program and calls tunnel_worker.
 * tunnel_worker spawns the child, has a blocking-pool task read its standard error into a
 * TunnelAddressSlot, and waits for the address. It registers a TunnelHandle under state.tunnel's
 * lock only while the same remote host is registered. stop_tunnel takes the handle out under that
 * lock and kills the child.
 */
#include "remote/tunnel.hpp"

#include "base/runtime.hpp"
#include "remote/host_server.hpp"
#include "remote/tunnel_address.hpp"
#include "remote/tunnel_download.hpp"
#include "remote/tunnel_release.hpp"

#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace mirevolt {
namespace {

// Used both when no host runs and when the host changed during the start.
constexpr const char* kNoServerText = "Start Remote Access first";

std::mutex& start_mutex() {
  static std::mutex m;
  return m;
}

} // namespace

std::optional<std::filesystem::path> downloaded_cloudflared_path() {
  auto dir = cloudflared_install_dir(current_user_dirs());
  if (!dir) return std::nullopt;
  return *dir / "cloudflared";
}

std::optional<std::string> tunnel_find_cloudflared(std::chrono::milliseconds probe_limit) {
  ProcessResult probe = run_process(
      {.argv = {"cloudflared", "--version"}, .timeout = probe_limit, .max_output = 64 << 10});
  // A failed, hung or missing probe falls through to the downloaded copy.
  if (probe.success()) return std::string("cloudflared");
  if (auto path = downloaded_cloudflared_path()) {
    std::error_code ec;
    // Only existence is checked, and an error while checking counts as missing.
    if (std::filesystem::exists(*path, ec)) return path->string();
  }
  return std::nullopt;
}

Result<std::string> tunnel_worker(AppState& state, const std::string& program, uint16_t port,
                                  const std::shared_ptr<RemoteHostHandle>& server,
                                  std::chrono::milliseconds wait) {
  auto child = spawn_long_lived(
      {program, "tunnel", "--url", "http://127.0.0.1:" + std::to_string(port)}, true);
  if (!child) return failure("Failed to start cloudflared: " + child.error());
  if (child->stderr_fd < 0) {
    kill_and_reap(*child);
    return failure("No stderr");
  }
  // The reader outlives this start: it drains the program's output for as long as it runs.
  auto slot = std::make_shared<TunnelAddressSlot>();
  // The task owns the descriptor from here on and closes it when the output ends.
  auto reader = process_runtime().blocking_pool().submit([fd = child->stderr_fd, slot] {
    read_tunnel_output(fd, *slot, kQuickTunnelDomain, kQuickTunnelApiHost);
  });
  if (!reader) {
    ::close(child->stderr_fd);
    kill_and_reap(*child);
    return failure("Failed to start cloudflared: " + reader.error());
  }

  // Returns none when the wait times out, or when the output ended (the program exited) without an
  // address.
  auto url = slot->wait(wait);
  if (!url) {
    kill_and_reap(*child);
    return failure("Timeout waiting for tunnel URL. Is cloudflared working?");
  }
  // Checked under the tunnel's lock: a stop of the server either came first (and we see it
  // here) or comes later and then finds this tunnel registered and stops it.
  auto tunnel = state.tunnel.lock();
  // This compares handle identity, so a host restarted during the start counts as a different
  // host.
  if (state.remote_host.copy() != server) {
    kill_and_reap(*child);
    return failure(kNoServerText);
  }
  *tunnel = std::make_shared<TunnelHandle>(TunnelHandle{.url = *url, .child = *child});
  return *url;
}

Result<std::string> start_tunnel(const AppStatePtr& state, std::chrono::milliseconds wait) {
  std::lock_guard serial(start_mutex());
  // A second start while a tunnel runs returns that tunnel's address and spawns nothing.
  if (auto url = running_tunnel_url(*state)) return *url;
  auto server = state->remote_host.copy();
  if (!server) return failure(kNoServerText);
  auto program = tunnel_find_cloudflared();
  if (!program) return failure("cloudflared not found. Click Download to install it.");

  try {
    return tunnel_worker(*state, *program, server->port, server, wait);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirevolt: the tunnel worker failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "mirevolt: the tunnel worker failed with an unknown exception\n");
  }
  // Reached only after an exception was caught and logged.
  return failure("Tunnel worker panicked");
}

void end_tunnel(const std::shared_ptr<TunnelHandle>& tunnel) {
  if (tunnel) kill_and_reap(tunnel->child);
}

bool stop_tunnel(AppState& state) {
  auto slot = state.tunnel.lock();
  // The kill happens while the lock is still held, so a new start cannot register a tunnel in
  // between.
  auto tunnel = std::exchange(*slot, nullptr);
  end_tunnel(tunnel);
  return true;
}

std::optional<std::string> running_tunnel_url(AppState& state) {
  auto slot = state.tunnel.lock();
  if (!*slot) return std::nullopt;
  return (*slot)->url;
}

} // namespace mirevolt
