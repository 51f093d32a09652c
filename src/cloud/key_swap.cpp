#include "cloud/key_swap.hpp"

#include "cloud/keyring_wait.hpp"
#include "cloud/secret_store.hpp"

#include <openssl/crypto.h>

#include <map>
#include <memory>
#include <mutex>

namespace mirevolt {
namespace {

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
}
void wipe(std::optional<std::string>& s) {
  if (s) wipe(*s);
}

// The latest swap of an entry not yet kept or restored. A swap that starts while an aborted one
// has not restored yet takes over the aborted one's earlier value: the aborted key was never
// confirmed and must not become anybody's "previous".
struct Pending {
  std::string key;
  std::optional<std::string> previous;
};

struct EntryState {
  uint64_t deletes = 0;
  std::optional<Pending> pending;
};

// Held only to read or change the table, never across a store call.
std::mutex g_entries;
std::map<std::string, EntryState, std::less<>>& entries() {
  static std::map<std::string, EntryState, std::less<>> e;
  return e;
}

// Caller holds g_entries.
EntryState& state_of(std::string_view entry) {
  auto it = entries().find(entry);
  if (it == entries().end()) it = entries().try_emplace(std::string(entry)).first;
  return it->second;
}

void clear_pending(EntryState& e) {
  if (!e.pending) return;
  wipe(e.pending->key);
  wipe(e.pending->previous);
  e.pending.reset();
}

uint64_t deletes_of(std::string_view entry) {
  std::lock_guard g(g_entries);
  return state_of(entry).deletes;
}

void forget_pending(std::string_view entry, const std::string& key) {
  std::lock_guard g(g_entries);
  EntryState& e = state_of(entry);
  if (e.pending && e.pending->key == key) clear_pending(e);
}

// While the entry still holds `key`: puts `previous` back, or deletes it when there was none or a
// delete came after the swap began (a sign-out's delete is never undone).
void put_back(const std::string& entry, const std::string& key,
              const std::optional<std::string>& previous, uint64_t deletes_at) {
  std::optional<std::string> current = secret_store_get(entry);
  bool ours = current && *current == key;
  wipe(current);
  if (!ours) return;
  if (previous && deletes_of(entry) == deletes_at) {
    report_if_failed("cannot put back the earlier key", secret_store_put(entry, *previous));
    // A delete that came meanwhile still wins.
    if (deletes_of(entry) != deletes_at) secret_store_delete(entry);
  } else {
    secret_store_delete(entry);
  }
}

// The undo of a store that returned as cancelled and landed after all.
struct LateUndo {
  std::string entry, key;
  std::optional<std::string> previous;
  uint64_t deletes_at = 0;
  ~LateUndo() {
    wipe(key);
    wipe(previous);
  }
};

} // namespace

void delete_key_entry(std::string_view entry) {
  {
    std::lock_guard g(g_entries);
    ++state_of(entry).deletes;
  }
  secret_store_delete(entry);
}

Result<KeySwap> KeySwap::put(std::string_view entry, std::string stored_key, TaskControl* cancel) {
  uint64_t deletes_at = deletes_of(entry);
  std::optional<std::string> previous = secret_store_get(entry, cancel);
  // A cancelled read says nothing about the entry: storing now could lose its value.
  if (cancel && cancel->stop_requested()) {
    wipe(stored_key);
    wipe(previous);
    return failure("Keyring store error: cancelled");
  }
  {
    std::lock_guard g(g_entries);
    EntryState& e = state_of(entry);
    if (e.pending && previous && *previous == e.pending->key) {
      wipe(previous);
      previous = e.pending->previous;
    }
    if (e.deletes != deletes_at) {
      wipe(previous);
      previous.reset();
    }
    clear_pending(e);
    e.pending = Pending{stored_key, previous};
  }
  auto undo = std::make_shared<LateUndo>();
  undo->entry = std::string(entry);
  undo->key = stored_key;
  undo->previous = previous;
  undo->deletes_at = deletes_at;
  Status stored = secret_store_put(entry, stored_key, cancel, [undo] {
    put_back(undo->entry, undo->key, undo->previous, undo->deletes_at);
    forget_pending(undo->entry, undo->key);
  });
  if (!stored) {
    forget_pending(entry, stored_key);
    wipe(stored_key);
    wipe(previous);
    return failure(std::move(stored).error());
  }
  return KeySwap(std::string(entry), std::move(stored_key), std::move(previous), deletes_at);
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
      previous_(std::move(other.previous_)), deletes_at_(other.deletes_at_),
      active_(other.active_) {
  other.active_ = false;
}

void KeySwap::keep() {
  if (!active_) return;
  active_ = false;
  forget_pending(entry_, key_);
}

void KeySwap::restore() {
  if (!active_) return;
  active_ = false;
  // Forgotten only afterwards: a swap starting meanwhile that reads this key takes its earlier
  // value instead.
  put_back(entry_, key_, previous_, deletes_at_);
  forget_pending(entry_, key_);
}

KeySwap::~KeySwap() {
  restore();
  wipe(key_);
  wipe(previous_);
}

} // namespace mirevolt
