#pragma once
// Finding the quick tunnel's public address in the program's standard error.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// The first "https://{label}.{domain}" in `line`, the label of a-z, 0-9 and "-", that ends at a
// delimiter (the line's end, white space, "/", "|", quotes, brackets, ",", ";", "?", "#", or
// a dot before one of them). A host that goes on after the domain ("….{domain}.example",
// "….{domain}x", "….{domain}:8443") and the service's API host are skipped.
std::optional<std::string> find_tunnel_address(std::string_view line, std::string_view domain,
                                               std::string_view api_host);

// One-slot hand-over from the reader thread to the waiting start: the first address wins.
class TunnelAddressSlot {
public:
  void offer(const std::string& url);
  // The reader reached the end of the program's output.
  void close();
  // The first address, or none when the reader ended without one or `limit` passed.
  std::optional<std::string> wait(std::chrono::milliseconds limit);

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> url_;
  bool closed_ = false;
};

// Reads `fd` (owned, closed at the end) line by line until its end or a read error, offering
// every address found in a whole line. Lines are decoded lossily; a line over 64 KiB is
// skipped whole, so no line can stop the reading (the program must never block on a full
// pipe) and no part of one is matched.
void read_tunnel_output(int fd, TunnelAddressSlot& slot, std::string_view domain,
                        std::string_view api_host);

} // namespace mirevolt
