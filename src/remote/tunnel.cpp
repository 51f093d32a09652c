#include "remote/tunnel.hpp"

#include "base/paths.hpp"

#include <unistd.h>

namespace mirevolt {

std::optional<std::filesystem::path> downloaded_cloudflared_path() {
  std::filesystem::path data;
  auto xdg = env_utf8("XDG_DATA_HOME");
  if (xdg && std::filesystem::path(*xdg).is_absolute())
    data = *xdg;
  else if (auto home = home_dir(); !home.empty())
    data = home / ".local" / "share";
  else
    return std::nullopt;
  return data / "mirevolt" / "cloudflared";
}

std::optional<std::string> tunnel_find_cloudflared(std::chrono::milliseconds probe_limit) {
  ProcessResult probe = run_process(
      {.argv = {"cloudflared", "--version"}, .timeout = probe_limit, .max_output = 64 << 10});
  if (probe.success()) return std::string("cloudflared");
  if (auto path = downloaded_cloudflared_path()) {
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) return path->string();
  }
  return std::nullopt;
}

void end_tunnel(const std::shared_ptr<TunnelHandle>& tunnel) {
  if (tunnel) kill_and_reap(tunnel->child);
}

bool stop_tunnel(AppState& state) {
  auto slot = state.tunnel.lock();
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
