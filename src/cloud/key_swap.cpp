#include "cloud/key_swap.hpp"

#include "cloud/keyring_wait.hpp"
#include "cloud/secret_store.hpp"

#include <openssl/crypto.h>

#include <map>

namespace mirevolt {
namespace {

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
}

// The latest swap of an entry not yet kept or restored, under that entry's mutex. A swap that
// starts while an aborted one has not restored yet takes over the aborted one's earlier value:
// the aborted key was never confirmed and must not become anybody's "previous".
struct Pending {
  std::string key;
  std::optional<std::string> previous;
};

std::mutex g_tables;
std::map<std::string, std::mutex, std::less<>>& mutexes() {
  static std::map<std::string, std::mutex, std::less<>> m;
  return m;
}
std::map<std::string, Pending, std::less<>>& pending() {
  static std::map<std::string, Pending, std::less<>> p;
  return p;
}

// Caller holds the entry's mutex.
void forget_pending(std::string_view entry, const std::string& key) {
  std::lock_guard g(g_tables);
  auto it = pending().find(entry);
  if (it == pending().end() || it->second.key != key) return;
  wipe(it->second.key);
  if (it->second.previous) wipe(*it->second.previous);
  pending().erase(it);
}

std::optional<Pending> pending_of(std::string_view entry) {
  std::lock_guard g(g_tables);
  auto it = pending().find(entry);
  if (it == pending().end()) return std::nullopt;
  return it->second;
}

void set_pending(std::string_view entry, Pending p) {
  std::lock_guard g(g_tables);
  auto [it, fresh] = pending().try_emplace(std::string(entry));
  if (!fresh) {
    wipe(it->second.key);
    if (it->second.previous) wipe(*it->second.previous);
  }
  it->second = std::move(p);
}

} // namespace

std::mutex& key_entry_mutex(std::string_view entry) {
  std::lock_guard g(g_tables);
  auto it = mutexes().find(entry);
  if (it == mutexes().end()) it = mutexes().try_emplace(std::string(entry)).first;
  return it->second; // map nodes never move
}

Result<KeySwap> KeySwap::put(std::string_view entry, std::string stored_key, TaskControl* cancel) {
  std::lock_guard g(key_entry_mutex(entry));
  std::optional<std::string> previous = secret_store_get(entry, cancel);
  // A cancelled read says nothing about the entry: storing now could lose its value.
  if (cancel && cancel->stop_requested()) {
    wipe(stored_key);
    if (previous) wipe(*previous);
    return failure("Keyring store error: cancelled");
  }
  auto earlier = pending_of(entry);
  if (earlier && previous && *previous == earlier->key) previous = earlier->previous;
  if (Status stored = secret_store_put(entry, stored_key, cancel); !stored) {
    wipe(stored_key);
    if (previous) wipe(*previous);
    return failure(std::move(stored).error());
  }
  set_pending(entry, Pending{stored_key, previous});
  return KeySwap(std::string(entry), std::move(stored_key), std::move(previous));
}

Result<KeySwap> KeySwap::put_waiting(std::string_view entry, std::string stored_key,
                                     TaskControl& task, std::chrono::milliseconds limit) {
  KeyringWait wait(&task, limit);
  auto swap = put(entry, std::move(stored_key), wait.control());
  if (!swap) return failure(wait.ended().value_or(swap.error()));
  return swap;
}

KeySwap::KeySwap(KeySwap&& other) noexcept
    : entry_(std::move(other.entry_)), key_(std::move(other.key_)),
      previous_(std::move(other.previous_)), active_(other.active_) {
  other.active_ = false;
}

void KeySwap::keep() {
  if (!active_) return;
  active_ = false;
  std::lock_guard g(key_entry_mutex(entry_));
  forget_pending(entry_, key_);
}

void KeySwap::restore() {
  if (!active_) return;
  active_ = false;
  std::lock_guard g(key_entry_mutex(entry_));
  forget_pending(entry_, key_);
  std::optional<std::string> current = secret_store_get(entry_);
  if (current && *current == key_) {
    if (previous_)
      report_if_failed("cannot put back the earlier key", secret_store_put(entry_, *previous_));
    else
      secret_store_delete(entry_);
  }
  if (current) wipe(*current);
}

KeySwap::~KeySwap() {
  restore();
  wipe(key_);
  if (previous_) wipe(*previous_);
}

} // namespace mirevolt
