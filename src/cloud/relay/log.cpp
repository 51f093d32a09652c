#include "cloud/relay/log.hpp"

#include "app/config.hpp"
#include "cloud/clock.hpp"
#include "cloud/printable_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace mirevolt {
namespace {

void append_line(const std::string& line) {
  std::filesystem::path dir = config_path().parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open((dir / "relay.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write per line, so lines of concurrent callers never interleave.
  std::string out = line + "\n";
  (void)!::write(fd, out.data(), out.size());
  ::close(fd);
}

template <class T> json or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

} // namespace

std::string relay_log_timestamp(int64_t epoch_ms) {
  int64_t secs = epoch_ms / 1000, rem = epoch_ms % 1000;
  if (rem < 0) {
    secs -= 1;
    rem += 1000;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(secs),
                static_cast<long long>(rem));
  return buf;
}

void relay_log(AppState& state, std::string_view text) {
  int64_t now = cloud_now_ms();
  // One line each, whatever the text quotes: no line break can forge another entry, and no
  // token that a cloud answer echoed reaches the file.
  std::string line = "[" + relay_log_timestamp(now) + "] " + cloud_text(state, text, kRelayLineMax);
  state.relay_last_event_at.set(now);
  {
    auto events = state.relay_recent_events.lock();
    events->push_back(line);
    if (events->size() > kRelayRecentEvents)
      events->erase(events->begin(), events->end() - kRelayRecentEvents);
  }
  append_line(line);
}

void relay_log_string(AppState& state, std::string text) {
  relay_log(state, text);
}

json get_relay_status(AppState& state) {
  return json{{"backoffSeconds", or_null(state.relay_backoff_seconds.copy())},
              {"connected", state.relay_connected.load()},
              {"lastError", or_null(state.relay_last_error.copy())},
              {"lastEventAt", or_null(state.relay_last_event_at.copy())},
              {"recentEvents", state.relay_recent_events.copy()}};
}

} // namespace mirevolt
