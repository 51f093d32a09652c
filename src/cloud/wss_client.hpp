#pragma once
// A WebSocket client over TLS for the relay links, on the program runtime. Peer and host name are
// verified (SNI sent for names); connect, TLS and upgrade share one time limit; incoming frames go
// into a small bounded inbox read by one reader, so pings keep being answered while the owner is
// busy; sends go out one whole frame at a time, each sender waiting for its own frame. A link on
// which nothing is read, or nothing written while frames wait, for the idle limit is closed.
#include "base/task.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirevolt {

// The largest frame the host link reads: controllers send commands with small arguments
// (terminal input goes in pieces of 16 KiB), so one frame's parse stays far below 64 MB.
inline constexpr size_t kRelayReadMessageMax = 1u << 20;

struct WssOptions {
  std::string host;   // "name[:port]", also the Host header
  std::string target; // path (and query) of the upgrade request, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> ca_file; // the system's trust anchors otherwise
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};
  size_t read_message_max = kRelayReadMessageMax;
  size_t inbox_capacity = 16;      // frames read ahead, and at most read_message_max bytes of them
  size_t max_queued_writes = 1024; // frames waiting behind the one being written
};

struct WssIncoming {
  enum class Kind { Text, Closed, Ended };
  Kind kind = Kind::Text;
  std::string text;             // with Text
  std::optional<uint16_t> code; // with Closed, when the close frame had one
  std::string reason;           // with Closed
};

class WssClient;

struct WssConnect {
  std::shared_ptr<WssClient> client; // set on success
  std::string error;                 // else the failure's description
  int status = 0;                    // the HTTP status of a refused upgrade
};

class WssClient {
public:
  // Blocks until the upgrade is done, failed or timed out; an abort of `task` ends it at once.
  static WssConnect connect(const WssOptions& options, TaskControl* task = nullptr);

  ~WssClient();
  WssClient(const WssClient&) = delete;
  WssClient& operator=(const WssClient&) = delete;

  // Sends one text frame; false when the link is closed or the write failed.
  bool send(std::string frame);
  // Queues one text frame and returns at once; `done` gets ok once it is written, else the
  // failure's description. Called on the client's strand, or on the calling thread when the
  // client is already closed: it must not own the client.
  void send_async(std::string frame, std::function<void(Status)> done);
  // Runs `fn` on the client's strand; dropped once the client is closed or gone.
  void post(std::function<void()> fn);
  // Closes the socket at once; pending and later sends fail. Never blocks.
  void close();
  bool closed() const;
  // Why the client closed itself, when it did: its writes made no progress for the idle limit.
  std::optional<std::string> fault() const;

  // The next incoming item, or none when the inbox is empty.
  std::optional<WssIncoming> take();
  // Called on the client's strand whenever an item arrives. Once replaced, or the client is
  // destroyed, the old one is not running and is not called again.
  void set_notify(std::function<void()> notify);

  struct Impl;

private:
  explicit WssClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

} // namespace mirevolt
