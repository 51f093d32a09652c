/*
 * Exercises the device sign-in flow through the dispatcher. cloud_sign_in answers with a nonce and
 * the port of a local callback listener. A browser callback carrying a code makes the flow POST to
 * /api/device/exchange with a fresh key's public JWK. On success it stores the key, writes the
 * link to the config, caches the token, restarts heartbeat and relay, and emits a cloud-auth-*
 * event, then pauses 2 s. Other tests cover failures that must leave key, config, token and tasks
 * untouched, a second sign-in or a sign-out while the exchange is held, the wait timeout,
 * workspace mode, and the strict exchange response reader.
 */
#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "base/runtime.hpp"
#include "callback_client.hpp"
#include "cloud/credentials.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/keys.hpp"
#include "cloud_fixture.hpp"
#include "commands/registry.hpp"

#include <regex>
#include <thread>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// Frozen epoch milliseconds, so cached expiry times can be checked exactly.
constexpr int64_t kNow = 1'800'000'000'000;
const std::string kExchange = "/api/device/exchange";

// The acceptor binds an ephemeral loopback port and closes when it goes out of scope. The returned
// port should then refuse connections, which makes it a server-down address.
uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class SignIn : public CloudFixture {
protected:
  void SetUp() override {
    CloudFixture::SetUp();
    use_dispatcher();
  }
  // The flow is ended and the relay aborted before the base teardown, so no task outlives the
  // server it talks to.
  void TearDown() override {
    end_flow();
    abort_task(state_->relay_task);
    CloudFixture::TearDown();
  }

  // On failure this records the answer and returns an empty StartedSignIn. last_answer_ keeps the
  // raw JSON so its exact shape can be matched.
  StartedSignIn sign_in() {
    Answer a = dispatcher_->call("cloud_sign_in");
    EXPECT_TRUE(a.is_ok()) << a.error;
    last_answer_ = a.value.dump();
    if (!a.is_ok()) return {};
    return {a.value["nonce"].get<std::string>(), a.value["port"].get<uint16_t>()};
  }
  // The flow's first event, once there is one.
  std::optional<RecordedEvent> auth_event() { return first_event("cloud-auth-"); }
  std::vector<std::string> auth_event_names() { return event_names("cloud-auth-"); }
  // Ends the pause of the current flow and waits for its task.
  void end_flow() {
    // exchange(nullopt) empties the slot in one step, so a flow is aborted at most once even if a
    // test already ended it.
    if (auto task = state_->device_sign_in_task.exchange(std::nullopt)) {
      task->abort();
      sleeper_.release(0); // wakes the recording sleeper, which then sees the abort
      EXPECT_TRUE(eventually([&] { return task->finished(); }));
    }
  }
  // A sign-in whose exchange the stand-in holds unanswered; its task.
  std::optional<TaskHandle> sign_in_held_at_the_exchange(StartedSignIn& started) {
    // Scripting NoAnswer before signing in keeps the task blocked inside the POST. wait_requests
    // confirms the exchange arrived before the task is handed back.
    Reply hold;
    hold.action = Reply::Action::NoAnswer;
    cloud_->script("POST", kExchange, hold);
    started = sign_in();
    callback_get(started.port, started.callback("code-1"));
    EXPECT_TRUE(cloud_->wait_requests(kExchange, 1));
    return state_->device_sign_in_task.copy();
  }
  // Read-modify-write, so a row changes one field and keeps the rest.
  void set_settings(const std::function<void(CloudSettings&)>& change) {
    CloudSettings s = cloud_settings();
    change(s);
    set_cloud_settings(s);
  }
  std::string config_bytes() { return TempDir::read(config_path()); }

  std::string last_answer_;
};

} // namespace

// A second sign-in replaces the first: new nonce, new port, and the first listener closed. Neither
// emits an auth event, since no callback arrived.
TEST_F(SignIn, AnswersNonceAndPortInOrder) {
  StartedSignIn first = sign_in();
  EXPECT_TRUE(
      std::regex_match(last_answer_, std::regex(R"(\{"nonce":"[0-9a-f]{32}","port":\d+\})")))
      << last_answer_;
  EXPECT_FALSE(port_refuses(first.port));
  StartedSignIn second = sign_in();
  EXPECT_NE(second.nonce, first.nonce);
  EXPECT_NE(second.port, first.port);
  EXPECT_TRUE(port_refuses(first.port)) << "the earlier sign-in still listens";
  EXPECT_FALSE(port_refuses(second.port));
  EXPECT_TRUE(auth_event_names().empty());
}

TEST_F(SignIn, LinksTheInstance) {
  // A lifetime of 3600 s caches the token for 3,600,000 ms. With no lifetime, 300,000 ms is
  // expected.
  struct Row {
    std::optional<int64_t> lifetime;
    int64_t cached_for_ms;
  } rows[] = {{3600, 3'600'000}, {std::nullopt, 300'000}};
  // The server and sleeper keep counting across rows, so expected pauses and host links
  // accumulate.
  int pauses = 0;
  size_t links = 0;
  for (const Row& row : rows) {
    freeze_clock(kNow);
    events_->clear();
    cloud_->set_token_lifetime(row.lifetime);
    cloud_->add_code("code-ok", "inst-9", std::nullopt, std::nullopt);
    // Counts are taken first, so later checks compare increments only.
    size_t beats_before = cloud_->requests_to("/api/instances/").size();
    size_t exchanges_before = cloud_->requests_to(kExchange).size();

    StartedSignIn s = sign_in();
    CallbackConnection browser(s.port);
    auto page = browser.get(s.callback("code-ok"));
    EXPECT_EQ(page.body, callback_success_page(device_callback_flow(cloud_->base_url())));
    auto event = auth_event();
    ASSERT_TRUE(event);
    ASSERT_EQ(event->name, "cloud-auth-complete") << dump_json(event->payload);
    EXPECT_EQ(dump_json(event->payload),
              R"({"authMode":"dpop","email":null,"instanceId":"inst-9","name":null})");

    // A later callback on the same connection is answered and goes nowhere; the port is shut.
    auto later = browser.get(s.callback("code-two"));
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.body, callback_error_page(kSignInNotWaiting));
    EXPECT_TRUE(port_refuses(s.port));

    // The stand-in checked the body and the proof; the stored key is the one it was shown.
    auto exchanges = cloud_->requests_to(kExchange);
    ASSERT_EQ(exchanges.size(), exchanges_before + 1);
    auto body = json::parse(exchanges.back().body);
    auto stored = store_->get(kInstanceKeyEntry);
    ASSERT_TRUE(stored);
    // The stored private key is decoded and its public JWK derived; x and y must equal what the
    // exchange body sent.
    auto key = crypto_decode_private_key(*stored);
    ASSERT_TRUE(key.ok());
    auto jwk = crypto_public_jwk(*key);
    EXPECT_EQ(body["publicKey"]["x"], jwk->x);
    EXPECT_EQ(body["publicKey"]["y"], jwk->y);
    EXPECT_EQ(body["code"], "code-ok");

    Config config = load_config();
    EXPECT_EQ(config.cloudInstanceId, "inst-9");
    EXPECT_FALSE(config.cloudUserEmail);
    EXPECT_TRUE(config.cloudEnabled);
    auto token = state_->device_token.copy();
    ASSERT_TRUE(token);
    // For example 1,800,000,000,000 + 3,600,000 in the first row.
    EXPECT_EQ(token->expires_at_ms, kNow + row.cached_for_ms);

    // The restarted heartbeat and relay link come up with the new link; the flow pauses 2 s.
    EXPECT_TRUE(cloud_->wait_requests("/api/instances/", beats_before + 1));
    // wait_host_link takes a cumulative count, hence the pre-increment.
    auto host_link = cloud_->wait_host_link(++links);
    ASSERT_TRUE(host_link);
    EXPECT_EQ(host_link->instance_id(), "inst-9");
    ++pauses;
    // waits() records requested durations. The number of 2-second waits must equal the flows
    // completed so far, which shows the current flow is in its pause. No second exchange may
    // happen during it.
    EXPECT_TRUE(eventually([&] {
      auto w = sleeper_.waits();
      return std::count(w.begin(), w.end(), 2) == pauses;
    }));
    EXPECT_EQ(cloud_->requests_to(kExchange).size(), exchanges_before + 1);
    // Each row ends its flow, tasks and clock, so the next row starts unlinked from tasks.
    end_flow();
    abort_task(state_->heartbeat_task);
    abort_task(state_->relay_task);
    sleeper_.release(0);
    set_cloud_clock(nullptr);
  }
  // Event names must carry none of the server's secrets.
  expect_no_secret(cloud_->secrets(), {dump_json(json(auth_event_names()))});
}

// An empty accessToken leaves no cached token even though "old" was seeded. Unknown fields are
// ignored. A five-element array is read by position.
TEST_F(SignIn, AnswersThatComplete) {
  struct Row {
    std::string body;
    std::optional<std::string> token;
    std::string event;
  } rows[] = {
      {R"({"instanceId":"i-1","accessToken":"","email":"a@b.c"})", std::nullopt,
       R"({"authMode":"dpop","email":"a@b.c","instanceId":"i-1","name":null})"},
      {R"({"instanceId":"i-2","accessToken":"tok-extra","extra":[1,{"x":2}],"name":"N"})",
       "tok-extra", R"({"authMode":"dpop","email":null,"instanceId":"i-2","name":"N"})"},
      {R"(["i-3","tok-array",60,null,"Nm"])", "tok-array",
       R"({"authMode":"dpop","email":null,"instanceId":"i-3","name":"Nm"})"},
  };
  for (const Row& row : rows) {
    events_->clear();
    state_->device_token.set(CachedToken{"old", 1});
    cloud_->script("POST", kExchange, Reply::json(200, row.body));
    // The stand-in never issued these tokens: its answers to the beat and the relay would
    // unlink the instance and drop the token.
    cloud_->script("POST", "/api/instances/{}/heartbeat", Reply::json(200, "{}"));
    cloud_->script("POST", "/api/instances/{}/heartbeat", Reply::json(200, "{}"));
    Reply silent;
    silent.action = Reply::Action::NoAnswer;
    // The relay route stays silent so it cannot answer and unlink the instance.
    cloud_->script("GET", CloudStandIn::kHostLinkRoute, silent);
    StartedSignIn s = sign_in();
    callback_get(s.port, s.callback("any"));
    auto event = auth_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "cloud-auth-complete");
    EXPECT_EQ(dump_json(event->payload), row.event);
    auto token = state_->device_token.copy();
    EXPECT_EQ(token ? std::optional<std::string>(token->token) : std::nullopt, row.token);
    EXPECT_TRUE(load_config().cloudEnabled);
    EXPECT_TRUE(store_->get(kInstanceKeyEntry));
    end_flow();
    abort_task(state_->heartbeat_task);
    abort_task(state_->relay_task);
    sleeper_.release(0);
  }
}

// Every failure row runs twice: on a first sign-in and on a re-sign-in over "inst-1". After the
// single cloud-auth-error event, the stored key, the config bytes, the token "old-token"/42 and
// the same unstopped heartbeat task must all be unchanged. No relay task may appear.
TEST_F(SignIn, FailuresLeaveEverythingAsItWas) {
  const std::string secret_token = "tok-SECRETVALUE0123456789";
  cloud_->add_secret(secret_token);
  // This server's certificate carries a different name, so TLS verification must fail before any
  // request reaches it, as checked at the end.
  auto other = std::make_unique<CloudStandIn>(ServerCert::OtherName);
  uint16_t down = closed_port();
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error; // exact, or a prefix ending in ": "
  };
  std::vector<Row> rows = {
      {"400",
       [&] { cloud_->script("POST", kExchange, Reply::json(400, R"({"error":"bad code"})")); },
       R"(Device code exchange failed (400 Bad Request): {"error":"bad code"})"},
      {"fraction",
       [&] {
         // expiresIn must be an integer; 3.5 is refused.
         cloud_->script(
             "POST", kExchange,
             Reply::json(200, R"({"instanceId":"i","accessToken":"t","expiresIn":3.5})"));
       },
       "Invalid device exchange response: "},
      {"no instance id",
       [&] { cloud_->script("POST", kExchange, Reply::json(200, R"({"accessToken":"t"})")); },
       "Invalid device exchange response: "},
      {"duplicate",
       [&] {
         // A repeated key is refused rather than resolved to either value.
         cloud_->script(
             "POST", kExchange,
             Reply::json(200, R"({"instanceId":"i","accessToken":"a","accessToken":"b"})"));
       },
       "Invalid device exchange response: "},
      {"array of four",
       [&] { cloud_->script("POST", kExchange, Reply::json(200, R"(["i","t",60,null])")); },
       "Invalid device exchange response: "},
      {"truncated",
       [&] {
         // The body ends inside the token string; the secret must still not appear in the error
         // text.
         cloud_->script("POST", kExchange,
                        Reply::json(200, R"({"instanceId":"i","accessToken":")" + secret_token));
       },
       "Invalid device exchange response: "},
      {"reset",
       [&] {
         Reply drop;
         drop.action = Reply::Action::Drop;
         cloud_->script("POST", kExchange, drop);
       },
       "Device code exchange failed: "},
      {"server down",
       [&] {
         set_settings([&](CloudSettings& s) {
           s.api_base_url = "https://localhost:" + std::to_string(down);
         });
       },
       "Device code exchange failed: "},
      {"stall",
       [&] {
         // A 300 ms request timeout against a 5 s delayed reply.
         set_settings([](CloudSettings& s) { s.request_timeout = 300ms; });
         Reply slow = Reply::json(200, "{}");
         slow.delay = 5s;
         cloud_->script("POST", kExchange, slow);
       },
       "Device code exchange failed: "},
      {"wrong name",
       [&] {
         CloudSettings s = settings_for(*other);
         set_cloud_settings(s);
       },
       "Device code exchange failed: "},
  };
  // Rows change settings, so each iteration restores these first.
  const CloudSettings base = cloud_settings();
  for (bool relink : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + (relink ? " (re-sign-in)" : " (first)"));
      set_cloud_settings(base);
      // Removing the key makes previous stay nullopt in the first-sign-in pass.
      store_->remove(kInstanceKeyEntry);
      std::optional<std::string> previous;
      if (relink) {
        link("inst-1");
        previous = store_->get(kInstanceKeyEntry);
      } else {
        write_link(std::nullopt, std::nullopt, false);
      }
      state_->device_token.set(CachedToken{"old-token", 42});
      // A placeholder heartbeat whose control must be neither replaced nor stopped.
      TaskHandle heartbeat(std::make_shared<TaskControl>());
      state_->heartbeat_task.set(heartbeat);
      std::string config_before = config_bytes();
      events_->clear();
      row.arrange();

      StartedSignIn s = sign_in();
      auto page = callback_get(s.port, s.callback("code-x"));
      EXPECT_EQ(page.status, 200);
      auto event = auth_event();
      ASSERT_TRUE(event);
      EXPECT_EQ(auth_event_names(), std::vector<std::string>{"cloud-auth-error"});
      ASSERT_TRUE(event->payload.is_string());
      std::string text = event->payload.get<std::string>();
      // rfind(prefix, 0) == 0 is a starts-with check.
      if (row.error.ends_with(": "))
        EXPECT_EQ(text.rfind(row.error, 0), 0u) << text;
      else
        EXPECT_EQ(text, row.error);
      expect_no_secret(cloud_->secrets(), {text});

      EXPECT_EQ(store_->get(kInstanceKeyEntry), previous);
      EXPECT_EQ(config_bytes(), config_before);
      auto token = state_->device_token.copy();
      ASSERT_TRUE(token);
      EXPECT_EQ(token->token, "old-token");
      EXPECT_EQ(token->expires_at_ms, 42);
      auto slot = state_->heartbeat_task.copy();
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot->control(), heartbeat.control());
      EXPECT_FALSE(heartbeat.control()->stop_requested());
      EXPECT_FALSE(state_->relay_task.copy());
      end_flow();
      state_->heartbeat_task.set(std::nullopt);
    }
  }
  EXPECT_TRUE(other->requests().empty()) << "a wrong-name server was sent a request";
}

// While held, the first flow has already swapped in its new key. The second sign-in aborts it,
// which must restore the previous key, emit no event, keep "inst-1" in the config and leave the
// second listener open.
TEST_F(SignIn, ASecondSignInDuringTheExchangeRestoresThePreviousKey) {
  link("inst-1");
  auto previous = store_->get(kInstanceKeyEntry);
  StartedSignIn first;
  auto first_task = sign_in_held_at_the_exchange(first);
  ASSERT_TRUE(first_task);
  EXPECT_NE(store_->get(kInstanceKeyEntry), previous) << "the new key is in place meanwhile";

  StartedSignIn second = sign_in();
  EXPECT_NE(second.nonce, first.nonce);
  EXPECT_TRUE(eventually([&] { return first_task->finished(); }));
  EXPECT_EQ(store_->get(kInstanceKeyEntry), previous);
  EXPECT_TRUE(auth_event_names().empty());
  EXPECT_EQ(load_config().cloudInstanceId, "inst-1");
  EXPECT_FALSE(port_refuses(second.port));
}

// Sign-out aborts the held flow. Its new key must not survive, and the config ends disabled.
TEST_F(SignIn, ASignOutDuringTheExchangeLeavesNoKey) {
  link("inst-1");
  StartedSignIn s;
  auto task = sign_in_held_at_the_exchange(s);
  ASSERT_TRUE(task);
  Answer out = dispatcher_->call("cloud_sign_out");
  ASSERT_TRUE(out.is_ok()) << out.error;
  EXPECT_TRUE(eventually([&] { return task->finished(); }));
  EXPECT_FALSE(store_->get(kInstanceKeyEntry));
  EXPECT_TRUE(auth_event_names().empty());
  EXPECT_FALSE(load_config().cloudEnabled);
}

// With no callback within 150 ms, the flow emits one timeout event with a null payload. It skips
// the pause, closes its port and writes nothing.
TEST_F(SignIn, TimeoutSaysSoAndChangesNothing) {
  set_settings([](CloudSettings& s) { s.sign_in_wait = 150ms; });
  std::string config_before = config_bytes();
  StartedSignIn s = sign_in();
  auto event = auth_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "cloud-auth-timeout");
  EXPECT_TRUE(event->payload.is_null());
  auto task = state_->device_sign_in_task.copy();
  ASSERT_TRUE(task);
  EXPECT_TRUE(eventually([&] { return task->finished(); })) << "the timeout has no pause";
  EXPECT_TRUE(sleeper_.waits().empty());
  EXPECT_TRUE(port_refuses(s.port));
  EXPECT_FALSE(store_->get(kInstanceKeyEntry));
  EXPECT_EQ(config_bytes(), config_before);
  EXPECT_EQ(auth_event_names().size(), 1u);
}

// With MIREVOLT_WORKSPACE set, the link lives only in memory. The key is stored and the token
// cached, but the config file is byte-identical.
TEST_F(SignIn, AWorkspaceWindowKeepsTheFileButLinksInMemory) {
  write_link("inst-old", "old@example.com", false);
  std::string config_before = config_bytes();
  ScopedEnv workspace("MIREVOLT_WORKSPACE", dir_.path().c_str());
  cloud_->add_code("code-ws", "inst-ws");
  StartedSignIn s = sign_in();
  callback_get(s.port, s.callback("code-ws"));
  auto event = auth_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "cloud-auth-complete");
  EXPECT_EQ(event->payload["instanceId"], "inst-ws");
  EXPECT_TRUE(store_->get(kInstanceKeyEntry));
  EXPECT_TRUE(state_->device_token.copy());
  EXPECT_EQ(config_bytes(), config_before);
  // Only the main process links: nothing was started.
  EXPECT_FALSE(state_->heartbeat_task.copy());
  EXPECT_FALSE(state_->relay_task.copy());
}

// The array form needs exactly five elements. expiresIn must be an integer within int64: exponent
// notation and one past the int64 maximum are refused. email must be a string or null. Trailing
// bytes after the value fail, even after a NUL. Duplicate keys, a missing accessToken and an empty
// body also fail.
TEST(DeviceExchangeResponse, StrictReaderTable) {
  struct Row {
    std::string body;
    bool ok;
  } rows[] = {
      {R"({"instanceId":"i","accessToken":"t"})", true},
      {R"({"instanceId":"i","accessToken":"t","expiresIn":null,"email":null,"name":null})", true},
      {R"(["i","t",null,null,null])", true},
      {R"(["i","t",null,null])", false},
      {R"(["i","t",null,null,null,null])", false},
      {R"({"instanceId":"i","accessToken":"t","expiresIn":6e2})", false},
      {R"({"instanceId":"i","accessToken":"t","expiresIn":9223372036854775808})", false},
      {R"({"instanceId":"i","accessToken":"t","email":5})", false},
      {R"({"instanceId":"i","accessToken":"t"} x)", false},
      {std::string(R"({"instanceId":"i","accessToken":"t"})") + '\0' + R"({"x":1} x)", false},
      {std::string(R"({"instanceId":"i","accessToken":"t"})") + '\0' + "\xff", false},
      {R"({"instanceId":"i"})", false},
      {R"({"instanceId":"i","instanceId":"j","accessToken":"t"})", false},
      {"", false},
  };
  for (const Row& row : rows) {
    auto r = read_device_exchange_response(row.body);
    EXPECT_EQ(r.ok(), row.ok) << row.body << " " << r.error();
  }
  // Key order is free, and a negative expiresIn is read as given.
  auto full = read_device_exchange_response(
      R"({"name":"N","email":"e","expiresIn":-5,"accessToken":"t","instanceId":"i"})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->expiresIn, -5);
  EXPECT_EQ(full->email, "e");
  EXPECT_EQ(full->name, "N");
}
