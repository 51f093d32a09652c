// The Secret Service store against a real gnome-keyring. scripts/test-keyring.sh starts the
// sessions these cases need and picks them by name; plain ctest leaves them out.
#include "cloud/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace mirevolt;

namespace {

constexpr const char* kService = "app.mirevolt.desktop.keyring-test";

// An unset variable gives an empty string, which the two persistent cases reject with their first
// assertion rather than store or compare it.
std::string probe_value() {
  const char* v = std::getenv("MIREVOLT_KEYRING_VALUE");
  return v ? v : "";
}

} // namespace

TEST(Keyring, PutGetDelete) {
  auto store = make_libsecret_store(kService);
  // Clears any entry left by an earlier run, so the first lookup really finds nothing.
  store->remove("scratch");
  EXPECT_FALSE(store->get("scratch"));
  EXPECT_TRUE(store->put("scratch", "first").ok());
  EXPECT_EQ(store->get("scratch"), "first");
  // A second put under the same name replaces the value: the lookup then gives "second", not
  // "first".
  EXPECT_TRUE(store->put("scratch", "second").ok());
  EXPECT_EQ(store->get("scratch"), "second");
  store->remove("scratch");
  EXPECT_FALSE(store->get("scratch"));
  store->remove("scratch"); // a missing entry: silent
  store->remove("never-written");

  // Another service name does not see the entry.
  EXPECT_TRUE(store->put(kInstanceKeyEntry, "instance").ok());
  EXPECT_FALSE(make_libsecret_store("app.mirevolt.other")->get(kInstanceKeyEntry));
  store->remove(kInstanceKeyEntry);
}

TEST(Keyring, StorePersistentValue) {
  ASSERT_FALSE(probe_value().empty());
  Status stored = make_libsecret_store(kService)->put(kInstanceKeyEntry, probe_value());
  EXPECT_TRUE(stored.ok()) << stored.error();
}

TEST(Keyring, FindPersistentValue) {
  ASSERT_FALSE(probe_value().empty());
  EXPECT_EQ(make_libsecret_store(kService)->get(kInstanceKeyEntry), probe_value());
}

// With no session bus, a lookup finds nothing, a write fails with the init-error prefix and a
// delete does not fail; rfind(prefix, 0) == 0 checks that prefix.
TEST(KeyringNoBus, ReadsNoneFailsWritesIgnoresDeletes) {
  auto store = make_libsecret_store(kService);
  EXPECT_FALSE(store->get(kInstanceKeyEntry));
  Status stored = store->put(kInstanceKeyEntry, "value");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().rfind("Keyring init error: ", 0), 0u) << stored.error();
  store->remove(kInstanceKeyEntry);
}

// A locked keyring fails the write with the store-error prefix, not the init-error one.
TEST(KeyringLocked, WriteFailsWithStoreError) {
  Status stored = make_libsecret_store(kService)->put(kInstanceKeyEntry, "value");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().rfind("Keyring store error: ", 0), 0u) << stored.error();
}
