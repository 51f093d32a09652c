#pragma once
// The relay host link: one outbound WebSocket to the cloud's relay service through which
// authorised controllers run remote commands and stream this machine's terminals.
#include "app/state.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "pty/service.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace mirevolt {

class WssClient;

inline constexpr uint64_t kRelayFirstBackoff = 5;
inline constexpr uint64_t kRelayMaxBackoff = 60;
// Terminal streams one connection forwards at once; later listens are ignored.
inline constexpr size_t kMaxRelayForwarders = 256;

// "wss://{relay host}/ws/host/{instance id}", the id filling one path segment.
Result<std::string> relay_host_url(std::string_view instance_id);

// Replaces the relay task: aborts the old one, resets the status and, when credentials are
// configured in the main process, starts a new loop.
void restart_relay(const AppStatePtr& state);

// Reconnects after every end of a connection, waiting 5 s at first and doubling up to 60; the
// wait is never reset while the loop runs (only a new loop starts from 5). Ends only by an abort.
void relay_host_loop(const AppStatePtr& state, const std::string& instance_id, TaskControl& task);

// One connection; always ends with a text. Its forwarders and socket are gone when it returns.
std::string relay_host_connection(const AppStatePtr& state, const std::string& url,
                                  const std::string& token, TaskControl& task);

// Passes one terminal stream to one client over the link's socket: a frame is taken from the
// terminal's feed only once the previous one is written, so the feed holds what the relay has
// not taken yet. Runs on the socket's own thread; no thread of its own.
class RelayForwarder : public std::enable_shared_from_this<RelayForwarder> {
public:
  RelayForwarder(std::string client_id, std::string event, bool is_data, TerminalSubscription feed,
                 const std::shared_ptr<WssClient>& socket);
  void start();
  // No frame goes out after this returns.
  void stop();
  bool finished();

private:
  void pump();

  const std::string client_id_;
  const std::string event_;
  const bool is_data_;
  std::weak_ptr<WssClient> socket_;
  std::recursive_mutex m_;
  std::optional<TerminalSubscription> feed_; // none once finished
  bool sending_ = false;
};

} // namespace mirevolt
