#include "cloud/instance_key_swap.hpp"

#include "cloud/credentials.hpp"
#include "cloud/secret_store.hpp"

#include <openssl/crypto.h>

namespace mirevolt {
namespace {

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
}

// The latest swap not yet kept or restored, under `instance_key_mutex`. A sign-in that replaces
// an aborted one before its restore ran takes over its previous value: the aborted flow's key
// was never linked and must not become anybody's "previous".
struct Pending {
  std::string key;
  std::optional<std::string> previous;
};
std::optional<Pending>& pending() {
  static std::optional<Pending> p;
  return p;
}

void forget_pending(const std::string& key) {
  if (pending() && pending()->key == key) {
    wipe(pending()->key);
    if (pending()->previous) wipe(*pending()->previous);
    pending().reset();
  }
}

} // namespace

Result<InstanceKeySwap> InstanceKeySwap::put(std::string stored_key) {
  std::lock_guard g(instance_key_mutex());
  std::optional<std::string> previous = secret_store_get(kInstanceKeyEntry);
  if (pending() && previous && *previous == pending()->key) previous = pending()->previous;
  if (auto error = secret_store_put(kInstanceKeyEntry, stored_key)) {
    wipe(stored_key);
    if (previous) wipe(*previous);
    return failure(*error);
  }
  if (pending()) forget_pending(pending()->key);
  pending() = Pending{stored_key, previous};
  return InstanceKeySwap(std::move(stored_key), std::move(previous));
}

InstanceKeySwap::InstanceKeySwap(InstanceKeySwap&& other) noexcept
    : key_(std::move(other.key_)), previous_(std::move(other.previous_)), active_(other.active_) {
  other.active_ = false;
}

void InstanceKeySwap::keep() {
  if (!active_) return;
  active_ = false;
  std::lock_guard g(instance_key_mutex());
  forget_pending(key_);
}

void InstanceKeySwap::restore() {
  if (!active_) return;
  active_ = false;
  std::lock_guard g(instance_key_mutex());
  forget_pending(key_);
  std::optional<std::string> current = secret_store_get(kInstanceKeyEntry);
  if (current && *current == key_) {
    if (previous_)
      (void)secret_store_put(kInstanceKeyEntry, *previous_);
    else
      secret_store_delete(kInstanceKeyEntry);
  }
  if (current) wipe(*current);
}

InstanceKeySwap::~InstanceKeySwap() {
  restore();
  wipe(key_);
  if (previous_) wipe(*previous_);
}

} // namespace mirevolt
