#pragma once
// The credential store of both private keys: text entries under the application's service
// name. There is no plaintext fallback: without a store a key cannot be kept.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

inline constexpr std::string_view kInstanceKeyEntry = "instance_private_key";
inline constexpr std::string_view kControllerKeyEntry = "controller_private_key";

class SecretStore {
public:
  virtual ~SecretStore() = default;
  // None on every failure: missing entry, store unreachable, value unreadable.
  virtual std::optional<std::string> get(std::string_view entry) = 0;
  // "Keyring init error: {}" or "Keyring store error: {}".
  virtual std::optional<std::string> put(std::string_view entry, std::string_view value) = 0;
  // Failures, a missing entry included, are ignored.
  virtual void remove(std::string_view entry) = 0;
};

// The Secret Service of the user's session (libsecret), default collection.
std::shared_ptr<SecretStore> make_libsecret_store(std::string service);

// Values in memory only; for tests.
class MemorySecretStore : public SecretStore {
public:
  std::optional<std::string> get(std::string_view entry) override;
  std::optional<std::string> put(std::string_view entry, std::string_view value) override;
  void remove(std::string_view entry) override;

private:
  std::mutex m_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The store in force: the Secret Service under the configured service name unless a test
// installed another.
std::shared_ptr<SecretStore> secret_store();
void set_secret_store(std::shared_ptr<SecretStore> store);

std::optional<std::string> secret_store_get(std::string_view entry);
std::optional<std::string> secret_store_put(std::string_view entry, std::string_view value);
void secret_store_delete(std::string_view entry);

} // namespace mirevolt
