#pragma once
// The server's open connections, each with the way to end it, so that a stop or a password
// change ends remote access at once.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace mirevolt {

class SocketRegistry {
public:
  using Closer = std::function<void()>;

  // None once the registry was closed: the caller ends its connection itself.
  std::optional<uint64_t> add(Closer closer) {
    std::lock_guard g(m_);
    if (closed_) return std::nullopt;
    uint64_t id = next_++;
    closers_.emplace(id, std::move(closer));
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard g(m_);
    closers_.erase(id);
  }
  // Ends every registered connection; with `for_good`, later ones are refused too.
  void close_all(bool for_good) {
    std::map<uint64_t, Closer> taken;
    {
      std::lock_guard g(m_);
      closed_ |= for_good;
      taken.swap(closers_);
    }
    for (auto& [id, close] : taken)
      close();
  }
  size_t size() {
    std::lock_guard g(m_);
    return closers_.size();
  }

private:
  std::mutex m_;
  std::map<uint64_t, Closer> closers_;
  uint64_t next_ = 0;
  bool closed_ = false;
};

} // namespace mirevolt
