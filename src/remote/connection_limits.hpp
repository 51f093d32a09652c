#pragma once
// How many connections the remote host holds at once: in total and per peer address, with
// those that have not logged in counted apart. A connection that has not logged in gets a
// short time to send its request; while it has sent nothing of it, it makes way, oldest first,
// for a newer one, so idle connections without a password can neither use up the process's
// descriptors nor keep a logged-in browser out, and a browser that is sending its request is
// never cut off for one that sends nothing.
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
  // A pending connection has begun sending a request (true: it is not evicted for a newcomer)
  // or waits for its next one (false).
  void sending(bool now_sending);

private:
  std::shared_ptr<ConnectionLimits> limits_;
  uint64_t id_;
};
using ConnectionTicket = std::shared_ptr<ConnectionSlot>;

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
  using Evict = std::function<void()>;

  explicit ConnectionLimits(ConnectionCaps caps = {}) : caps_(caps) {}

  // A new connection from `address`, pending until it logs in; `sending` when its request has
  // begun to arrive. Makes room first by evicting the oldest pending connection of that
  // address that has sent nothing when the address has its share, else the oldest such one of
  // all when the pending ones are at their cap (`evict` of that connection runs, outside the
  // lock). None when no such connection can make way or the totals are full: the caller
  // closes the connection.
  std::optional<ConnectionTicket> admit(const std::string& address, Evict evict,
                                        bool sending = false);

  struct Counts {
    size_t total = 0;
    size_t pending = 0;
    size_t sending = 0; // pending, with a request under way
  };
  Counts counts();
  const ConnectionCaps& caps() const { return caps_; }

private:
  friend class ConnectionSlot;
  enum class Stage { idle, sending, logged_in };
  struct Entry {
    std::string address;
    Stage stage = Stage::idle;
    Evict evict;
  };
  struct PerAddress {
    size_t total = 0;
    size_t pending = 0;
    std::set<uint64_t> idle; // pending and evictable, in order of admission
  };
  void release(uint64_t id);
  void mark_logged_in(uint64_t id);
  void mark_sending(uint64_t id, bool now_sending);
  // With the lock held: moves a connection to `stage`, keeping the counts.
  void set_stage(uint64_t id, Entry& entry, Stage stage);
  // With the lock held: forgets a connection and hands back its eviction.
  Evict take(uint64_t id);

  const ConnectionCaps caps_;
  std::mutex m_;
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> entries_;
  size_t pending_ = 0;
  std::set<uint64_t> idle_; // pending and evictable, in order of admission
  std::map<std::string, PerAddress> addresses_;
};

} // namespace mirevolt
