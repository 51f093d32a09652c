#include "app/dispatcher.hpp"
#include "support/pool_gate.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace mirevolt;
using mirevolt::testing::PoolGate;
using namespace std::chrono_literals;

namespace {

// A dispatcher with probe bodies on a few table names, so extraction runs for real, on the
// program's runtime.
struct Probe {
  AppStatePtr state = std::make_shared<AppState>();
  AppHandlePtr app = std::make_shared<AppHandle>();
  Dispatcher d{DispatchContext{state, app, &process_runtime()}};
  ~Probe() { EXPECT_TRUE(d.wait_idle(60s)); }
};

} // namespace

TEST(Dispatcher, ArgumentExtractionTable) {
  Probe p;
  p.d.add({"pty_resize", RunMode::Inline, [](Call& c) {
             std::string id = c.string("termId");
             return Answer::ok(json{{"rows", c.u16("rows")}, {"cols", c.u16("cols")}, {"id", id}});
           }});
  p.d.add({"get_audit_events", RunMode::Inline, [](Call& c) {
             auto limit = c.opt_u32("limit");
             auto type = c.opt_string("eventType");
             return Answer::ok(json{{"limit", limit ? json(*limit) : json()},
                                    {"type", type ? json(*type) : json()}});
           }});
  p.d.add({"update_dispatch_run_status", RunMode::Inline, [](Call& c) {
             auto n = c.opt_i32("failedCount");
             return Answer::ok(n ? json(*n) : json());
           }});
  p.d.add({"save_mcp_cmd", RunMode::Inline, [](Call& c) {
             return Answer::ok(json{{"args", c.string_list("args")}, {"env", c.string_map("env")}});
           }});
  p.d.add({"save_custom_workflows_cmd", RunMode::Inline,
           [](Call& c) { return Answer::ok(c.array("workflows")); }});

  struct Case {
    const char* cmd;
    const char* payload;
    bool ok;
    const char* needle; // in the error, or a dump of the value
  } cases[] = {
      {"pty_resize", R"({"termId":"t","rows":24,"cols":80,"extra":true})", true, R"("rows":24)"},
      {"pty_resize", R"({"termId":"t","rows":70000,"cols":80})", false, "`rows`"},
      {"pty_resize", R"({"termId":"t","rows":-1,"cols":80})", false, "`rows`"},
      {"pty_resize", R"({"termId":"t","rows":24.0,"cols":80})", false, "`rows`"},
      {"pty_resize", R"({"termId":"t","rows":"24","cols":80})", false, "`rows`"},
      {"pty_resize", R"({"rows":24,"cols":80})", false, "termId"},
      {"pty_resize", R"({"termId":5,"rows":24,"cols":80})", false, "`termId`"},
      {"pty_resize", R"([1,2])", false, "`termId`"},
      {"get_audit_events", R"({})", true, R"({"limit":null,"type":null})"},
      {"get_audit_events", R"({"limit":null,"eventType":null})", true,
       R"({"limit":null,"type":null})"},
      {"get_audit_events", R"({"limit":4294967295,"eventType":"x"})", true,
       R"("limit":4294967295)"},
      {"get_audit_events", R"({"limit":4294967296})", false, "`limit`"},
      {"update_dispatch_run_status", R"({"failedCount":-2147483648})", true, "-2147483648"},
      {"update_dispatch_run_status", R"({"failedCount":2147483648})", false, "`failedCount`"},
      {"save_mcp_cmd", R"({"args":["a"],"env":{"K":"V"}})", true, R"("env":{"K":"V"})"},
      {"save_mcp_cmd", R"({"args":["a",1],"env":{}})", false, "`args`"},
      {"save_mcp_cmd", R"({"args":[],"env":{"K":1}})", false, "`env`"},
      {"save_custom_workflows_cmd", R"({"workflows":{"a":1}})", false, "`workflows`"},
      {"save_custom_workflows_cmd", R"({"workflows":[{"a":1}]})", true, R"([{"a":1}])"},
  };
  for (const auto& c : cases) {
    Answer a = p.d.call(c.cmd, json::parse(c.payload));
    SCOPED_TRACE(std::string(c.cmd) + " " + c.payload);
    EXPECT_EQ(a.is_ok(), c.ok);
    std::string text = a.is_ok() ? dump_json(a.value) : a.error;
    EXPECT_NE(text.find(c.needle), std::string::npos) << text;
    if (!a.is_ok()) {
      EXPECT_NE(text.find(c.cmd), std::string::npos) << text;
    }
  }
}

TEST(Dispatcher, UnknownNamesAndUnbuiltCommandsAnswerNotFound) {
  Probe p;
  p.d.add({"get_config", RunMode::Inline, [](Call&) { return Answer::ok(1); }});
  for (const char* name : {"Get_config", "get_config ", "get_sessions_cmd", ""}) {
    EXPECT_FALSE(p.d.dispatch({name, json::object(), [](Answer) {}})) << name;
    Answer a = p.d.call(name);
    EXPECT_EQ(a.error, command_not_found_text(name));
  }
  EXPECT_THROW(p.d.add({"get_config", RunMode::Inline, [](Call&) { return Answer::ok(); }}),
               std::logic_error);
}

TEST(Dispatcher, ThrowingBodyStillAnswersOnce) {
  Probe p;
  p.d.add(
      {"get_config", RunMode::Inline, [](Call&) -> Answer { throw std::runtime_error("boom"); }});
  std::atomic<int> answers{0};
  std::promise<Answer> got;
  p.d.dispatch({"get_config", json::object(), [&](Answer a) {
                  if (++answers == 1) got.set_value(a);
                }});
  Answer a = got.get_future().get();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(a.is_ok());
  EXPECT_NE(a.error.find("boom"), std::string::npos);
}

TEST(Dispatcher, InlineCallsRunOneAtATimeInOrderWhileSpawnedOnesRunBeside) {
  Probe p;
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0}, overlap{0};
  p.d.add({"get_config", RunMode::Inline, [&](Call& c) {
             if (++running > 1) ++overlap;
             std::this_thread::sleep_for(2ms);
             {
               std::lock_guard g(m);
               order.push_back(c.payload()["n"].get<int>());
             }
             --running;
             return Answer::ok();
           }});
  std::promise<void> release;
  auto released = release.get_future().share();
  p.d.add({"get_sessions_cmd", RunMode::Spawned, [released](Call&) {
             released.wait(); // a slow spawned command does not hold up inline ones
             return Answer::ok("slow");
           }});
  std::promise<Answer> slow;
  p.d.dispatch({"get_sessions_cmd", json::object(), [&](Answer a) { slow.set_value(a); }});

  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        p.d.dispatch({"get_config", json{{"n", t * 100 + i}}, [&](Answer) { ++done; }});
    });
  for (auto& t : callers)
    t.join();
  for (int i = 0; i < 500 && done < 40; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 40);
  EXPECT_EQ(overlap, 0);
  // Each caller's calls ran in the order it made them.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    for (int n : order)
      if (n / 100 == t) {
        EXPECT_GT(n, last);
        last = n;
      }
  }
  release.set_value();
  EXPECT_EQ(slow.get_future().get().value, "slow");
}

// A call its lane cannot take is answered with the refusal, and the lane takes calls again
// once it has room.
TEST(Dispatcher, ACallItsLaneRefusesIsAnsweredAndLaterCallsRun) {
  struct Case {
    RunMode mode;
    BlockingPool& lane;
    size_t threads;
    const char* refusal;
  };
  Runtime& runtime = process_runtime();
  const Case cases[] = {
      {RunMode::Inline, runtime.serial_pool(), 1, "too many inline jobs waiting"},
      {RunMode::Spawned, runtime.command_pool(), kCommandThreads, "too many command jobs waiting"},
  };
  for (const Case& c : cases) {
    Probe p;
    p.d.add({"get_config", c.mode, [](Call&) { return Answer::ok("ran"); }});
    {
      PoolGate full(c.lane, c.threads, kLaneQueue);
      ASSERT_TRUE(full.all_held());
      std::promise<Answer> refused;
      p.d.dispatch({"get_config", json::object(), [&](Answer a) { refused.set_value(a); }});
      auto answered = refused.get_future();
      ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(answered.get().error, command_refused_text("get_config", c.refusal));
    }
    EXPECT_EQ(p.d.call("get_config").value, "ran");
  }
}

// The desktop's commands keep their threads while every thread of the remote lane and of the
// lane of long waits is taken.
TEST(Dispatcher, DesktopCommandsRunWhileTheRemoteAndWaitingLanesAreFull) {
  Runtime& runtime = process_runtime();
  Probe p;
  p.d.add({"get_config", RunMode::Inline, [](Call&) { return Answer::ok("inline"); }});
  p.d.add({"get_sessions_cmd", RunMode::Spawned, [](Call&) { return Answer::ok("spawned"); }});
  PoolGate remote(runtime.remote_pool(), kRemoteCommandThreads, kLaneQueue);
  PoolGate waits(runtime.blocking_pool(), 300);
  PoolGate logins(runtime.login_pool(), kLoginThreads, kLoginQueue);
  ASSERT_TRUE(remote.all_held() && waits.all_held() && logins.all_held());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.d.call("get_config").value, "inline");
    EXPECT_EQ(p.d.call("get_sessions_cmd").value, "spawned");
  }
}

TEST(Dispatcher, EventsEmittedByABodyPrecedeItsAnswer) {
  mirevolt::testing::TestApp t;
  std::vector<std::string> seen;
  std::mutex m;
  t.app->deliver_event = [&](const std::string& n, const json&) {
    std::lock_guard g(m);
    seen.push_back("event:" + n);
  };
  t.dispatcher.add({"probe_event", RunMode::Inline, [](Call& c) {
                      emit_logged(c.app(), "probe-event", 1);
                      return Answer::ok();
                    }});
  std::promise<void> answered;
  t.dispatcher.dispatch({"probe_event", json::object(), [&](Answer) {
                           std::lock_guard g(m);
                           seen.push_back("answer");
                           answered.set_value();
                         }});
  answered.get_future().wait();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "event:probe-event");
  EXPECT_EQ(seen[1], "answer");
}

TEST(AppHandle, EventNamesAreChecked) {
  AppHandle app;
  int delivered = 0;
  app.deliver_event = [&](const std::string&, const json&) { ++delivered; };
  EXPECT_TRUE(emit(app, "pty-data-term-1", "x").ok());
  EXPECT_TRUE(emit(app, "relay-client-s:1/a_b", nullptr).ok());
  EXPECT_FALSE(emit(app, "bad name", nullptr).ok());
  EXPECT_FALSE(emit(app, "x');alert(1);//", nullptr).ok());
  EXPECT_FALSE(emit(app, "", nullptr).ok());
  EXPECT_EQ(delivered, 2);
}
