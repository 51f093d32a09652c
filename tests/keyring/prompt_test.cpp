// A keyring whose unlock dialog is up and never answered (gcr's prompter on a virtual display),
// while another thread iterates the default main context as GTK's main loop does: every wait
// for the keyring ends, and nothing else waits behind it.
#include "cloud/key_swap.hpp"
#include "cloud/secret_store.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace mirevolt;
using namespace std::chrono_literals;

namespace {

constexpr const char* kService = "app.mirevolt.desktop.keyring-test";

// The program's GTK main loop, as far as libsecret can tell.
class DefaultContextLoop {
public:
  DefaultContextLoop()
      : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
  ~DefaultContextLoop() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

private:
  GMainLoop* loop_;
  std::thread thread_;
};

using Clock = std::chrono::steady_clock;

class KeyringPrompt : public ::testing::Test {
protected:
  void SetUp() override { set_secret_store(make_libsecret_store(kService)); }
  void TearDown() override { set_secret_store(nullptr); }
  DefaultContextLoop gtk_;
};

} // namespace

TEST_F(KeyringPrompt, ACancelledStoreReturns) {
  auto store = secret_store();
  TaskControl cancel;
  auto started = Clock::now();
  std::thread aborter([&] {
    std::this_thread::sleep_for(2s);
    cancel.abort();
  });
  Status stored = store->put(kInstanceKeyEntry, "value", &cancel);
  auto took = Clock::now() - started;
  aborter.join();
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "Keyring store error: cancelled");
  // Up to the abort the dialog was up: the store did not fail on its own.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(KeyringPrompt, ASwapWaitingOnTheDialogHoldsUpNoDeleteAndEndsAtItsLimit) {
  TaskControl task;
  auto started = Clock::now();
  auto swap = std::async(std::launch::async, [&] {
    auto put = KeySwap::put_waiting(kControllerKeyEntry, "new-key", task, 4s);
    return put ? std::string("stored") : put.error();
  });
  ASSERT_EQ(swap.wait_for(1500ms), std::future_status::timeout) << swap.get();
  // A sign-out's delete and a lookup of the other entry answer while the dialog is up.
  auto deleting = Clock::now();
  delete_key_entry(kControllerKeyEntry);
  EXPECT_LT(Clock::now() - deleting, 3s);
  EXPECT_EQ(swap.wait_for(8s), std::future_status::ready);
  EXPECT_EQ(swap.get(), "The keyring did not answer within 4 s; unlock it and try again");
  EXPECT_LT(Clock::now() - started, 10s);

  // An abort ends the next wait as soon as it comes.
  TaskControl aborted;
  auto second = std::async(std::launch::async, [&] {
    auto put = KeySwap::put_waiting(kControllerKeyEntry, "other-key", aborted, 60s);
    return put ? std::string("stored") : put.error();
  });
  ASSERT_EQ(second.wait_for(1500ms), std::future_status::timeout) << second.get();
  auto aborting = Clock::now();
  aborted.abort();
  EXPECT_EQ(second.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(second.get(), "The wait for the keyring was aborted");
  EXPECT_LT(Clock::now() - aborting, 3s);
}
