#pragma once
// How many connections the remote host holds at once: in total and per peer address, with
// those that have not logged in counted apart. A connection that has not logged in gets a
// short time to send its request and makes way, oldest first, for a newer one, so idle
// connections without a password can neither use up the process's descriptors nor keep a
// logged-in browser out.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace mirevolt {

struct ConnectionCaps {
  size_t total = 1024;
  size_t per_address = 512;
  size_t pending = 256;            // not logged in
  size_t pending_per_address = 64; // not logged in, from one address
};

// The caps for a process that may open `open_files` descriptors: at most a quarter of them for
// connections (the rest stays with terminals and files), and never more than the defaults.
ConnectionCaps connection_caps_for(uint64_t open_files);

// The soft open-files limit of this process.
uint64_t open_files_limit();

class ConnectionLimits;

// One admitted connection; letting go of the last copy frees its place.
class ConnectionSlot {
public:
  ConnectionSlot(std::shared_ptr<ConnectionLimits> limits, uint64_t id)
      : limits_(std::move(limits)), id_(id) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  // The connection carries a live login: it no longer counts as pending and is never evicted.
  void logged_in();

private:
  std::shared_ptr<ConnectionLimits> limits_;
  uint64_t id_;
};
using ConnectionTicket = std::shared_ptr<ConnectionSlot>;

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
  using Evict = std::function<void()>;

  explicit ConnectionLimits(ConnectionCaps caps = {}) : caps_(caps) {}

  // A new connection from `address`, pending until it logs in. Makes room first by evicting
  // the oldest pending connection of that address when it has its share, else the oldest
  // pending one of all when they are at their cap (`evict` of that connection runs, outside
  // the lock). None when the totals are full: the caller closes the connection.
  std::optional<ConnectionTicket> admit(const std::string& address, Evict evict);

  struct Counts {
    size_t total = 0;
    size_t pending = 0;
  };
  Counts counts();
  const ConnectionCaps& caps() const { return caps_; }

private:
  friend class ConnectionSlot;
  struct Entry {
    std::string address;
    bool pending = true;
    Evict evict;
  };
  struct PerAddress {
    size_t total = 0;
    std::set<uint64_t> pending;
  };
  void release(uint64_t id);
  void mark_logged_in(uint64_t id);
  // With the lock held: forgets a pending connection and hands back its eviction.
  Evict take(uint64_t id);

  const ConnectionCaps caps_;
  std::mutex m_;
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> entries_;
  std::set<uint64_t> pending_; // in order of admission
  std::map<std::string, PerAddress> addresses_;
};

} // namespace mirevolt
