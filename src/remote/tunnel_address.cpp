#include "remote/tunnel_address.hpp"

#include "base/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace mirevolt {
namespace {

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
// What may follow the host: the end of the line, white space, or punctuation that ends a URL's
// authority or sets it off in text. A dot counts when a delimiter (or the end) follows it.
bool is_delimiter(char c) {
  return std::string_view(" \t\r\v\f/|\"'()[]<>,;?#`").find(c) != std::string_view::npos;
}

// A line longer than this is skipped whole: no part of it is ever matched.
constexpr size_t kMaxLine = 64 << 10;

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
    // "…trycloudflare.com." ends a sentence; "…trycloudflare.com.evil", "…comx" or
    // "…com:8443" is another address.
    if (end < line.size()) {
      char next = line[end];
      bool sentence_end = next == '.' && (end + 1 == line.size() || is_delimiter(line[end + 1]));
      if (!is_delimiter(next) && !sentence_end) continue;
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
  bool skipping = false; // inside a line that passed the cap: dropped up to its end
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        line.append(part.substr(0, std::min(part.size(), kMaxLine + 1 - line.size())));
        if (line.size() > kMaxLine) {
          line.clear();
          skipping = true;
        }
      }
      if (nl == std::string_view::npos) break;
      // Only a whole line is matched: an address cut by a read may go on in the next one.
      if (!skipping) scan(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !line.empty()) scan(line);
  close(fd);
  slot.close();
}

} // namespace mirevolt
