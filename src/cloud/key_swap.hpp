#pragma once
// A new private key put into its credential-store entry for the length of an exchange. On
// every way out that does not keep it (a refused exchange, an abort) the entry gets back what it
// held before, or goes when it held nothing; but only while it still holds this key, so a
// sign-out's delete or a later sign-in's key is never undone. A signed-in machine is never left
// without its key, nor with a key its identity does not match. No lock is held while the store
// may wait on the user, so a sign-out's delete and a new sign-in go ahead at once.
#include "base/result.hpp"
#include "base/task.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

// Deletes the entry (a sign-out): a swap begun before it never puts the earlier value back.
void delete_key_entry(std::string_view entry);

class KeySwap {
public:
  // Reads the entry, then stores `stored_key`; the error is the store's text. `cancel`'s abort
  // ends either step while it waits on the user, and then nothing is stored.
  static Result<KeySwap> put(std::string_view entry, std::string stored_key,
                             TaskControl* cancel = nullptr);
  KeySwap(KeySwap&& other) noexcept;
  KeySwap& operator=(KeySwap&&) = delete;
  ~KeySwap();

  // The new key stays.
  void keep();
  // `put` while the keyring may wait on its unlock dialog: `task`'s abort or `limit` ends the
  // wait, and the error then says which.
  static Result<KeySwap> put_waiting(std::string_view entry, std::string stored_key,
                                     TaskControl& task, std::chrono::milliseconds limit);

  // Puts the earlier value back now (a no-op once kept or restored).
  void restore();

private:
  KeySwap(std::string entry, std::string key, std::optional<std::string> previous,
          uint64_t deletes_at)
      : entry_(std::move(entry)), key_(std::move(key)), previous_(std::move(previous)),
        deletes_at_(deletes_at) {}
  std::string entry_;
  std::string key_;
  std::optional<std::string> previous_;
  uint64_t deletes_at_; // the entry's delete count when the swap began
  bool active_ = true;
};

} // namespace mirevolt
