// The Secret Service store against a real gnome-keyring. scripts/test-keyring.sh starts the
// sessions these cases need and picks them by name; plain ctest leaves them out.
#include "cloud/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace mirevolt;

namespace {

constexpr const char* kService = "app.mirevolt.desktop.keyring-test";

std::string probe_value() {
  const char* v = std::getenv("MIREVOLT_KEYRING_VALUE");
  return v ? v : "";
}

} // namespace

TEST(Keyring, PutGetDelete) {
  auto store = make_libsecret_store(kService);
  store->remove("scratch");
  EXPECT_FALSE(store->get("scratch"));
  EXPECT_FALSE(store->put("scratch", "first"));
  EXPECT_EQ(store->get("scratch"), "first");
  EXPECT_FALSE(store->put("scratch", "second"));
  EXPECT_EQ(store->get("scratch"), "second");
  store->remove("scratch");
  EXPECT_FALSE(store->get("scratch"));
  store->remove("scratch"); // a missing entry: silent
  store->remove("never-written");

  // Another service name does not see the entry.
  EXPECT_FALSE(store->put(kInstanceKeyEntry, "instance"));
  EXPECT_FALSE(make_libsecret_store("app.mirevolt.other")->get(kInstanceKeyEntry));
  store->remove(kInstanceKeyEntry);
}

TEST(Keyring, StorePersistentValue) {
  ASSERT_FALSE(probe_value().empty());
  auto err = make_libsecret_store(kService)->put(kInstanceKeyEntry, probe_value());
  EXPECT_FALSE(err) << *err;
}

TEST(Keyring, FindPersistentValue) {
  ASSERT_FALSE(probe_value().empty());
  EXPECT_EQ(make_libsecret_store(kService)->get(kInstanceKeyEntry), probe_value());
}

TEST(KeyringNoBus, ReadsNoneFailsWritesIgnoresDeletes) {
  auto store = make_libsecret_store(kService);
  EXPECT_FALSE(store->get(kInstanceKeyEntry));
  auto err = store->put(kInstanceKeyEntry, "value");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Keyring init error: ", 0), 0u) << *err;
  store->remove(kInstanceKeyEntry);
}

TEST(KeyringLocked, WriteFailsWithStoreError) {
  auto err = make_libsecret_store(kService)->put(kInstanceKeyEntry, "value");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Keyring store error: ", 0), 0u) << *err;
}
