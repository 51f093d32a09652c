#pragma once
// The relay service's side of one WebSocket link, for tests: frames are written and read by
// hand, so a test can send anything (a close with any code and reason bytes, half a frame, a
// frame of any size), read each frame the peer sent as bytes, drop TCP or stall.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirevolt::testing {

class RelayLink {
public:
  RelayLink(std::string url, std::string instance_id, std::string token)
      : url_(std::move(url)), instance_id_(std::move(instance_id)), token_(std::move(token)) {}

  const std::string& url() const { return url_; } // wss URL as requested
  const std::string& instance_id() const { return instance_id_; }
  const std::string& token() const { return token_; }

  // Test side, any thread. Each action is queued behind the ones before it.
  void send_text(std::string text);
  void send_json(const nlohmann::json& value) { send_text(value.dump()); }
  // {"channel","clientId","payload","relay":"msg"} as the relay passes a client's frame on.
  void send_msg(const std::string& client, const std::string& channel,
                const nlohmann::json& payload);
  void send_binary(std::string bytes);
  void close(uint16_t code, std::string reason); // a close frame; TCP ends after the answer
  void close_without_code();
  void drop();                 // TCP ends at once
  void half_frame_then_drop(); // a frame header promising more than follows, then TCP ends
  void send_text_of_size(size_t bytes);
  void stall(); // reads nothing more, answers no ping

  // For a relay that passes frames on: text frames go to `fn` on the link's thread instead of
  // being kept, and `ended` runs there once the link is over. Set both before the link runs.
  void forward_to(std::function<void(const std::string&)> fn, std::function<void()> ended);

  // Text frames the peer sent, in order.
  std::optional<std::string> next_frame(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<std::string> frames();
  size_t pings();
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool closed();
  // The peer's close frame, when it sent one.
  std::optional<uint16_t> peer_close_code();

  // The stand-in runs the link on its connection's thread until it ends.
  void run(boost::asio::io_context& io,
           boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& tls,
           boost::asio::ip::tcp::socket& socket);

private:
  struct Out {
    std::string bytes;
    bool drop_after = false;
    bool close_after = false; // the close handshake is done: TLS shutdown, then TCP ends
  };
  void post(std::function<void()> fn);
  void queue(Out out);
  void write_next();
  void read_more();
  void parse();
  void on_frame(uint8_t opcode, bool fin, std::string payload);
  void finish();
  void close_socket();
  void shutdown_tls();

  std::string url_, instance_id_, token_;
  boost::asio::io_context* io_ = nullptr;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>* tls_ = nullptr;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  std::vector<std::function<void()>> early_; // actions posted before the link ran
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;

  // On the link's thread only.
  std::deque<Out> out_;
  bool writing_ = false;
  bool stalled_ = false;
  bool sent_close_ = false;
  bool closing_ = false;
  std::string in_, message_;
  uint8_t message_op_ = 0;
  char chunk_[65536];

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> received_;
  std::vector<std::string> all_;
  size_t pings_ = 0;
  bool closed_ = false;
  std::optional<uint16_t> peer_close_;
  std::function<void(const std::string&)> forward_;
  std::function<void()> ended_;
};

// One unmasked server frame.
std::string ws_frame(uint8_t opcode, std::string_view payload);

} // namespace mirevolt::testing
