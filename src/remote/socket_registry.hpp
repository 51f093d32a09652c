#pragma once
// The server's open connections, each with the way to end it, so that a stop or a password
// change ends remote access at once.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirevolt {

class SocketRegistry {
public:
  using Closer = std::function<void()>;

  // None once the registry was closed: the caller ends its connection itself. `owner` is the
  // key of the login session that opened the connection, when there is one.
  std::optional<uint64_t> add(Closer closer, std::string owner = {}) {
    std::lock_guard g(m_);
    if (closed_) return std::nullopt;
    uint64_t id = next_++;
    closers_.emplace(id, Entry{std::move(closer), std::move(owner)});
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard g(m_);
    closers_.erase(id);
  }
  // Ends every registered connection; with `for_good`, later ones are refused too.
  void close_all(bool for_good) {
    std::map<uint64_t, Entry> taken;
    {
      std::lock_guard g(m_);
      closed_ |= for_good;
      taken.swap(closers_);
    }
    for (auto& [id, entry] : taken)
      entry.close();
  }
  // Ends every connection that the login session `owner` opened.
  void close_owned_by(const std::string& owner) {
    std::vector<Closer> taken;
    {
      std::lock_guard g(m_);
      for (auto it = closers_.begin(); it != closers_.end();) {
        if (!owner.empty() && it->second.owner == owner) {
          taken.push_back(std::move(it->second.close));
          it = closers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& close : taken)
      close();
  }
  // The login sessions that registered connections belong to, each once.
  std::vector<std::string> owners() {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    for (const auto& [id, entry] : closers_)
      if (!entry.owner.empty() && std::find(out.begin(), out.end(), entry.owner) == out.end())
        out.push_back(entry.owner);
    return out;
  }
  size_t size() {
    std::lock_guard g(m_);
    return closers_.size();
  }

private:
  struct Entry {
    Closer close;
    std::string owner;
  };
  std::mutex m_;
  std::map<uint64_t, Entry> closers_;
  uint64_t next_ = 0;
  bool closed_ = false;
};

} // namespace mirevolt
