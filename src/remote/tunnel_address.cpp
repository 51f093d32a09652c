#include "remote/tunnel_address.hpp"

#include "base/paths.hpp"

#include <cerrno>
#include <unistd.h>

namespace mirevolt {
namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
bool is_host_char(char c) {
  return is_label_char(c) || (c >= 'A' && c <= 'Z') || c == '_';
}

// A line longer than this is scanned as it stands and then cut to its tail.
constexpr size_t kMaxLine = 64 << 10;
constexpr size_t kKeptTail = 512;

} // namespace

std::optional<std::string> find_tunnel_address(std::string_view line, std::string_view domain,
                                               std::string_view api_host) {
  constexpr std::string_view scheme = "https://";
  for (size_t at = line.find(scheme); at != std::string_view::npos;
       at = line.find(scheme, at + 1)) {
    size_t host_start = at + scheme.size();
    size_t i = host_start;
    while (i < line.size() && is_label_char(line[i]))
      ++i;
    if (i == host_start || i >= line.size() || line[i] != '.') continue;
    if (line.substr(i + 1, domain.size()) != domain) continue;
    size_t end = i + 1 + domain.size();
    // "…trycloudflare.com." ends a sentence; "…trycloudflare.com.evil" or "…comx" is another host.
    if (end < line.size()) {
      char next = line[end];
      if (is_host_char(next)) continue;
      if (next == '.' && end + 1 < line.size() && is_host_char(line[end + 1])) continue;
    }
    std::string_view host = line.substr(host_start, end - host_start);
    if (host == api_host) continue;
    return std::string(line.substr(at, end - at));
  }
  return std::nullopt;
}

void TunnelAddressSlot::offer(const std::string& url) {
  {
    std::lock_guard g(m_);
    if (url_) return;
    url_ = url;
  }
  cv_.notify_all();
}

void TunnelAddressSlot::close() {
  {
    std::lock_guard g(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> TunnelAddressSlot::wait(std::chrono::milliseconds limit) {
  std::unique_lock g(m_);
  cv_.wait_for(g, limit, [&] { return url_ || closed_; });
  return url_;
}

void read_tunnel_output(int fd, TunnelAddressSlot& slot, std::string_view domain,
                        std::string_view api_host) {
  auto scan = [&](std::string_view bytes) {
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    if (auto url = find_tunnel_address(utf8_lossy(bytes), domain, api_host)) slot.offer(*url);
  };
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      scan(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    if (line.size() > kMaxLine) {
      scan(line);
      line.erase(0, line.size() - kKeptTail);
    }
  }
  if (!line.empty()) scan(line);
  close(fd);
  slot.close();
}

} // namespace mirevolt
