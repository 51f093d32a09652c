#include "cloud/secret_store.hpp"

#include "cloud/settings.hpp"

#include <openssl/crypto.h>

namespace mirevolt {

std::optional<std::string> MemorySecretStore::lookup(std::string_view entry, TaskControl*) {
  std::lock_guard g(m_);
  auto it = values_.find(entry);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Status MemorySecretStore::store(std::string_view entry, std::string_view value, TaskControl*,
                                LateWrite) {
  std::lock_guard g(m_);
  values_[std::string(entry)] = std::string(value);
  return {};
}

void MemorySecretStore::remove(std::string_view entry) {
  std::lock_guard g(m_);
  if (auto it = values_.find(entry); it != values_.end()) {
    OPENSSL_cleanse(it->second.data(), it->second.size());
    values_.erase(it);
  }
}

namespace {
std::mutex g_mutex;
std::shared_ptr<SecretStore> g_store;
} // namespace

std::shared_ptr<SecretStore> secret_store() {
  std::lock_guard g(g_mutex);
  if (!g_store) g_store = make_libsecret_store(cloud_settings().keyring_service);
  return g_store;
}

void set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard g(g_mutex);
  g_store = std::move(store);
}

std::optional<std::string> secret_store_get(std::string_view entry, TaskControl* cancel) {
  return secret_store()->get(entry, cancel);
}
Status secret_store_put(std::string_view entry, std::string_view value, TaskControl* cancel,
                        SecretStore::LateWrite stored_late) {
  return secret_store()->put(entry, value, cancel, std::move(stored_late));
}
void secret_store_delete(std::string_view entry) {
  secret_store()->remove(entry);
}

} // namespace mirevolt
