/*
 * Tests the loopback callback server that device sign-in uses, and the code channel behind it.
 * ServerRun opens a server for the device flow and runs its wait on a task that sends the result
 * into a one-shot, so each test sends raw HTTP with the callback_client helpers and then reads
 * what the wait delivered, if anything, within a bounded time. The cases cover the exact page
 * HTML, nonce format and matching, decoding of the code parameter, other paths and methods, one
 * code per sign-in, time-out, abort and the idle limit.
 */
#include "base/oneshot.hpp"
#include "base/runtime.hpp"
#include "callback_client.hpp"
#include "cloud/callback_server.hpp"
#include "cloud/code_channel.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// The web origin of the flow; the success page redirects to kWeb followed by "/dashboard".
const std::string kWeb = "https://web.test";

// One server with its flow's wait running on a task, as a sign-in command leaves it.
class ServerRun {
public:
  // `limit` bounds the wait for a code; `idle` is how long a silent connection stays open before
  // the server closes it.
  explicit ServerRun(std::chrono::milliseconds limit = 10s, std::chrono::milliseconds idle = 30s) {
    auto opened = open_callback_server(runtime_.io(), device_callback_flow(kWeb), idle);
    EXPECT_TRUE(opened.ok()) << opened.error();
    server_ = std::move(*opened);
    // The wait's outcome goes through the copy of result_ held by the task and is read back with
    // outcome().
    task_ = spawn_callback_flow(server_, [r = result_, limit](CallbackServer& s, TaskControl& t) {
      r.send(s.wait(t, limit));
    });
  }
  // Runs before any member is destroyed, so the task, which uses server_ and result_, has ended
  // before they go; runtime_, declared first, is destroyed last.
  ~ServerRun() {
    task_.abort();
    task_.wait();
  }
  uint16_t port() const { return server_->port(); }
  const std::string& nonce() const { return server_->nonce(); }
  // callback("") gives "/auth/callback?nonce=N" and callback("code=x") gives
  // "/auth/callback?nonce=N&code=x".
  std::string callback(const std::string& rest) const {
    return "/auth/callback?nonce=" + nonce() + (rest.empty() ? "" : "&" + rest);
  }
  // Empty when nothing arrives within `within`; the tests pass 100ms to show that nothing was
  // delivered.
  std::optional<CallbackWait> outcome(std::chrono::milliseconds within = 5s) {
    return result_.recv_for(within);
  }
  TaskHandle& task() { return task_; }

private:
  Runtime runtime_{1};
  std::shared_ptr<CallbackServer> server_;
  OneShot<CallbackWait> result_;
  TaskHandle task_;
};

// Error pages are answered with status 200 and an HTML content type; the body is returned for
// comparison.
std::string expect_error_page(const CallbackReply& r) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  return r.body;
}

} // namespace

TEST(CallbackPages, AreByteExact) {
  EXPECT_EQ(callback_error_page("Invalid auth request"),
            "<html><body style=\"background:#1e1e2e;color:#f38ba8;font-family:sans-serif;"
            "display:flex;justify-content:center;align-items:center;height:100vh\">"
            "<h1>Invalid auth request</h1></body></html>");
  EXPECT_EQ(callback_success_page(device_callback_flow(kWeb)),
            "<html><head><meta http-equiv=\"refresh\" content=\"2;url=https://web.test/dashboard\">"
            "</head><body style=\"background:#1e1e2e;color:#a6e3a1;font-family:sans-serif;"
            "display:flex;justify-content:center;align-items:center;height:100vh\">"
            "<div style=\"text-align:center\"><h1 style=\"margin-bottom:8px\">Sign-in received</h1>"
            "<p style=\"color:#a6adc8\">Mirevolt is linking this device; its window shows the "
            "result. Redirecting to dashboard...</p></div>"
            "<script>setTimeout(function(){location.href='https://web.test/dashboard'},1500)"
            "</script></body></html>");
}

// A nonce is 32 lowercase hex characters, and two calls give different ones. The rows show that
// matching is exact and case-sensitive: an uppercase form, a different digit, a prefix, a longer
// text and an empty one are all refused.
TEST(CallbackNonce, IsFreshLowercaseHex) {
  std::string a = new_callback_nonce(), b = new_callback_nonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  struct Row {
    std::string_view given;
    bool match;
  } rows[] = {{"00ff", true}, {"00FF", false},  {"00fe", false},
              {"00f", false}, {"00ff0", false}, {"", false}};
  for (const Row& row : rows)
    EXPECT_EQ(callback_nonce_matches("00ff", row.given), row.match) << row.given;
}

TEST(CallbackServer, OnlyTheRightNonceDelivers) {
  ServerRun run;
  std::string upper = run.nonce();
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = run.nonce();
  // Swapping 'a' and 'b' keeps the nonce valid hex and always changes it.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // A missing, uppercased, altered or empty nonce, or no query at all, must get the same error
  // page and deliver nothing.
  const std::vector<std::string> refused = {"/auth/callback?code=c1",
                                            "/auth/callback?nonce=" + upper + "&code=c2",
                                            "/auth/callback?nonce=" + wrong + "&code=c3",
                                            "/auth/callback?nonce=&code=c4", "/auth/callback"};
  for (const std::string& target : refused) {
    auto r = callback_get(run.port(), target);
    EXPECT_EQ(expect_error_page(r), callback_error_page("Invalid auth request")) << target;
  }
  EXPECT_FALSE(run.outcome(100ms)) << "a refused callback delivered something";
  auto ok = callback_get(run.port(), run.callback("code=right"));
  EXPECT_EQ(ok.body, callback_success_page(device_callback_flow(kWeb)));
  auto out = run.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->outcome, CallbackOutcome::Message);
  EXPECT_EQ(out->message, (json{{"code", "right"}}));
}

// A missing or empty code gets "Missing device code" and the flow keeps waiting; '+' becomes a
// space, %2B becomes '+', a malformed %zz is kept as written, the last of two codes wins, and %FF,
// which is not UTF-8 after decoding, becomes U+FFFD while %C3%BC stays.
TEST(CallbackServer, CodeDecodingTable) {
  struct Row {
    std::string query;
    std::optional<std::string> delivered; // none: "Missing device code", the flow waits on
  } rows[] = {
      {"", std::nullopt},
      {"code=", std::nullopt},
      {"code=a+b", "a b"},
      {"code=%2B", "+"},
      {"code=%zz", "%zz"},
      {"code=x&code=y", "y"},
      {"code=%C3%BC%FF", "\xC3\xBC\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    // A fresh server per row, because a delivered code ends the wait.
    ServerRun run;
    auto r = callback_get(run.port(), run.callback(row.query));
    if (!row.delivered) {
      EXPECT_EQ(expect_error_page(r), callback_error_page("Missing device code")) << row.query;
      EXPECT_FALSE(run.outcome(100ms)) << row.query;
      continue;
    }
    EXPECT_EQ(r.body, callback_success_page(device_callback_flow(kWeb))) << row.query;
    auto out = run.outcome();
    ASSERT_TRUE(out) << row.query;
    EXPECT_EQ(out->message, (json{{"code", *row.delivered}})) << row.query;
  }
}

TEST(CallbackServer, HeadDeliversWithoutABody) {
  ServerRun run;
  CallbackConnection c(run.port());
  // The client's parser skips the body for HEAD; the server still delivers the code and sends the
  // success page's length in content-length.
  auto r = c.request("HEAD", run.callback("code=h1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"),
            std::to_string(callback_success_page(device_callback_flow(kWeb)).size()));
  EXPECT_EQ(r.body, "");
  auto out = run.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->message, (json{{"code", "h1"}}));
}

// All rows go through one connection, so each 404 or 405 must leave it usable; only the callback
// path answers 405 and names GET and HEAD in Allow.
TEST(CallbackServer, OtherPathsAndMethods) {
  ServerRun run;
  CallbackConnection c(run.port());
  struct Row {
    std::string method, target;
    int status;
    std::string allow;
  } rows[] = {{"GET", "/", 404, ""},
              {"GET", "/auth/callback/x?nonce=" + run.nonce() + "&code=a", 404, ""},
              {"POST", "/auth/other", 404, ""},
              {"POST", run.callback("code=a"), 405, "GET, HEAD"},
              {"DELETE", "/auth/callback", 405, "GET, HEAD"}};
  for (const Row& row : rows) {
    auto r = c.request(row.method, row.target);
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.target;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("allow"), row.allow);
  }
  EXPECT_FALSE(run.outcome(100ms));
}

TEST(CallbackServer, OnlyTheFirstCodeCountsAndTheListenerCloses) {
  ServerRun run;
  CallbackConnection kept(run.port());
  auto first = kept.get(run.callback("code=one"));
  EXPECT_EQ(first.status, 200);
  auto out = run.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->message, (json{{"code", "one"}}));
  // The accepted connection is still served; its code goes nowhere, and its page says so.
  auto second = kept.get(run.callback("code=two"));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, callback_error_page(kSignInNotWaiting));
  // After the first code the listener is closed, so new connections are refused while the kept
  // connection is still served.
  EXPECT_TRUE(port_refuses(run.port()));
}

// A page never claims what has not happened: a code that reaches a sign-in which has stopped
// waiting (ended by its time limit or aborted) is told so, on a connection kept from before.
TEST(CallbackServer, ACodeAfterTheWaitEndedIsToldSo) {
  struct Row {
    const char* name;
    std::function<void(ServerRun&)> end;
    CallbackOutcome outcome;
  } rows[] = {
      {"time-out", [](ServerRun&) {}, CallbackOutcome::TimedOut},
      {"abort", [](ServerRun& r) { r.task().abort(); }, CallbackOutcome::Aborted},
  };
  for (const Row& row : rows) {
    // The time-out row gets a 300ms limit; the abort row gets 10s, so only the abort can end that
    // wait.
    ServerRun run(row.outcome == CallbackOutcome::TimedOut ? 300ms : 10s);
    CallbackConnection kept(run.port());
    // An empty code gets "Missing device code" and leaves the wait running, which shows the kept
    // connection is served before the wait ends.
    auto early = kept.get(run.callback("code="));
    EXPECT_EQ(early.body, callback_error_page(kMissingDeviceCode)) << row.name;
    row.end(run);
    auto out = run.outcome();
    ASSERT_TRUE(out) << row.name;
    EXPECT_EQ(out->outcome, row.outcome) << row.name;
    auto late = kept.get(run.callback("code=late"));
    EXPECT_EQ(late.status, 200) << row.name;
    EXPECT_EQ(late.body, callback_error_page(kSignInNotWaiting)) << row.name;
    EXPECT_EQ(late.body.find("received"), std::string::npos) << row.name;
  }
}

TEST(CallbackServer, SilentConnectionsAreClosedAtTheIdleLimit) {
  // The client's own read limit is 10s and closed_by_server needs end of stream or reset, so a
  // close under 5s comes from the 200ms idle limit.
  ServerRun run(10s, 200ms);
  CallbackConnection silent(run.port());
  ASSERT_TRUE(silent.connected());
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(CallbackServer, TimesOutAndStopsListening) {
  // No request is sent; the 150ms limit alone must end the wait and close the port.
  ServerRun run(150ms);
  auto out = run.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->outcome, CallbackOutcome::TimedOut);
  EXPECT_TRUE(port_refuses(run.port()));
}

TEST(CallbackServer, AbortClosesThePortAtOnce) {
  ServerRun run;
  ASSERT_FALSE(port_refuses(run.port()));
  run.task().abort();
  // Checked right after abort returns, before the outcome is read, so the port is closed by the
  // abort itself.
  EXPECT_TRUE(port_refuses(run.port()));
  auto out = run.outcome();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->outcome, CallbackOutcome::Aborted);
}

// The channel holds one code: the first send fills it, and the second waits with a wake-up.
// release_receiver calls that wake-up once, later sends get Gone, and take finds nothing even
// though the first code was sent.
TEST(CodeChannel, AWaitingSenderGivesUpWhenTheReceiverGoes) {
  auto channel = std::make_shared<CodeChannel>();
  CodeSender sender(channel);
  json first{{"code", "1"}}, second{{"code", "2"}}, third{{"code", "3"}};
  std::atomic<int> woken{0};
  EXPECT_EQ(channel->send_or_wait(first, [&] { ++woken; }), CodeChannel::Send::Sent);
  EXPECT_EQ(channel->send_or_wait(second, [&] { ++woken; }), CodeChannel::Send::Wait);
  EXPECT_EQ(woken, 0);
  channel->release_receiver();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(channel->send_or_wait(second, [&] { ++woken; }), CodeChannel::Send::Gone);
  EXPECT_EQ(channel->send_or_wait(third, [&] { ++woken; }), CodeChannel::Send::Gone);
  EXPECT_FALSE(channel->take());
}

TEST(CodeChannel, TakingFreesTheSlotForAWaitingSender) {
  auto channel = std::make_shared<CodeChannel>();
  json first{{"code", "1"}}, second{{"code", "2"}};
  {
    CodeSender sender(channel);
    bool woken = false;
    EXPECT_EQ(channel->send_or_wait(first, [] {}), CodeChannel::Send::Sent);
    EXPECT_EQ(channel->send_or_wait(second, [&] { woken = true; }), CodeChannel::Send::Wait);
    // Taking empties the slot and wakes the waiting sender, whose next send is then accepted.
    EXPECT_EQ(channel->take(), (json{{"code", "1"}}));
    EXPECT_TRUE(woken);
    EXPECT_EQ(channel->send_or_wait(second, [] {}), CodeChannel::Send::Sent);
    EXPECT_FALSE(channel->closed());
  }
  // The channel reports closed only once the last CodeSender has been destroyed at the end of the
  // block.
  EXPECT_TRUE(channel->closed());
}
