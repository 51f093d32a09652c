#pragma once
// The credential store of both private keys: text entries under the application's service
// name. There is no plaintext fallback: without a store a key cannot be kept.
#include "base/task.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr std::string_view kInstanceKeyEntry = "instance_private_key";
inline constexpr std::string_view kControllerKeyEntry = "controller_private_key";

// A call without a `cancel` gives up after this long (the store's unlock dialog may be up).
inline constexpr std::chrono::seconds kUnattendedKeyringLimit{120};

// `cancel`, when given, ends a call that waits on the user (the store's unlock dialog) once it
// is aborted: the call returns at once and is left to end by itself.
class SecretStore {
public:
  // Runs when a write that returned as cancelled lands after all, so that its caller can undo it.
  using LateWrite = std::function<void()>;

  virtual ~SecretStore() = default;
  // None on every failure: missing entry, store unreachable, value unreadable, cancelled.
  std::optional<std::string> get(std::string_view entry, TaskControl* cancel = nullptr) {
    return lookup(entry, cancel);
  }
  // "Keyring init error: {}" or "Keyring store error: {}".
  Status put(std::string_view entry, std::string_view value, TaskControl* cancel = nullptr,
             LateWrite stored_late = {}) {
    return store(entry, value, cancel, std::move(stored_late));
  }
  // Failures, a missing entry included, are ignored.
  virtual void remove(std::string_view entry) = 0;

protected:
  virtual std::optional<std::string> lookup(std::string_view entry, TaskControl* cancel) = 0;
  virtual Status store(std::string_view entry, std::string_view value, TaskControl* cancel,
                       LateWrite stored_late) = 0;
};

// The Secret Service of the user's session (libsecret), default collection. Its calls run on a
// thread of their own around a main context of their own, whatever iterates the default one.
std::shared_ptr<SecretStore> make_libsecret_store(std::string service);

// Values in memory only; for tests.
class MemorySecretStore : public SecretStore {
public:
  void remove(std::string_view entry) override;

protected:
  std::optional<std::string> lookup(std::string_view entry, TaskControl* cancel) override;
  Status store(std::string_view entry, std::string_view value, TaskControl* cancel,
               LateWrite stored_late) override;

private:
  std::mutex m_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The store in force: the Secret Service under the configured service name unless a test
// installed another.
std::shared_ptr<SecretStore> secret_store();
void set_secret_store(std::shared_ptr<SecretStore> store);

std::optional<std::string> secret_store_get(std::string_view entry, TaskControl* cancel = nullptr);
Status secret_store_put(std::string_view entry, std::string_view value,
                        TaskControl* cancel = nullptr, SecretStore::LateWrite stored_late = {});
void secret_store_delete(std::string_view entry);

} // namespace mirevolt
