#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace mirevolt;
using namespace std::chrono_literals;

namespace {

// On the program's runtime: asynchronous calls that have not answered must not take the
// threads of the command lane.
struct AsyncProbe {
  AppStatePtr state = std::make_shared<AppState>();
  AppHandlePtr app = std::make_shared<AppHandle>();
  Dispatcher d{DispatchContext{state, app, &process_runtime()}};
  std::mutex m;
  std::map<int, Completion> parked; // by the call's session id: calls may start in any order
  ~AsyncProbe() { EXPECT_TRUE(d.wait_idle(60s)); }

  std::future<Answer> start(std::string name, json payload = json::object()) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto fut = done->get_future();
    d.dispatch_or_not_found(
        {std::move(name), std::move(payload), [done](Answer a) { done->set_value(std::move(a)); }});
    return fut;
  }
};

} // namespace

TEST(DispatcherAsync, ParkedCallsHoldNoThreadAndAnswerOnceLater) {
  AsyncProbe p;
  p.d.add(async_command("relay_client_invoke", [&p](Call& c, Completion done) {
    int id = std::stoi(c.string("sessionId"));
    std::lock_guard g(p.m);
    p.parked.emplace(id, done);
  }));
  p.d.add({"get_cloud_devices", RunMode::Spawned, [](Call&) { return Answer::ok("spawned"); }});

  // More parked calls than the command lane has threads.
  constexpr int kParked = static_cast<int>(kCommandThreads) + 20;
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < kParked; ++i)
    waiting.push_back(p.start("relay_client_invoke", {{"sessionId", std::to_string(i)}}));
  auto spawned = p.start("get_cloud_devices");
  ASSERT_EQ(spawned.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(spawned.get().value, "spawned");

  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard g(p.m);
        if (p.parked.size() == static_cast<size_t>(kParked)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }());
  std::vector<std::thread> answering;
  for (int i = 0; i < kParked; ++i)
    answering.emplace_back([&p, i] {
      Completion c = p.parked.at(i);
      if (i % 2)
        c(Result<int>(i));
      else
        c(Result<int>(failure("odd one out " + std::to_string(i))));
      c(Result<int>(-1)); // a second outcome is ignored
    });
  for (auto& t : answering)
    t.join();
  for (int i = 0; i < kParked; ++i) {
    ASSERT_EQ(waiting[i].wait_for(10s), std::future_status::ready);
    Answer a = waiting[i].get();
    if (i % 2)
      EXPECT_EQ(a.value, i);
    else
      EXPECT_EQ(a.error, "odd one out " + std::to_string(i));
  }
}

TEST(DispatcherAsync, ArgumentErrorsAndDroppedCompletionsAnswer) {
  AsyncProbe p;
  p.d.add(async_command("relay_client_listen", [](Call& c, Completion) {
    (void)c.string("sessionId");
    // Returns without keeping its completion.
  }));
  auto missing = p.start("relay_client_listen");
  ASSERT_EQ(missing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(missing.get().error, "invalid args `sessionId` for command `relay_client_listen`: "
                                 "command relay_client_listen missing required key sessionId");
  auto dropped = p.start("relay_client_listen", {{"sessionId", "s"}});
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dropped.get().error, "relay_client_listen failed: no answer");
  // The remote dispatcher's way: the caller's thread waits for the later answer.
  EXPECT_EQ(p.d.run_here("relay_client_listen", {{"sessionId", "s"}}).error,
            "relay_client_listen failed: no answer");
}
