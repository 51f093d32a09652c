// The cloud link against a stand-in that answers like an attacker: long error bodies with line
// breaks, escape sequences and invalid UTF-8, a token with a line break, a keyring that never
// answers, heartbeats that fail.
#include "app/config.hpp"
#include "base/paths.hpp"
#include "callback_client.hpp"
#include "cloud/controller/client.hpp"
#include "cloud/credentials.hpp"
#include "cloud/device_sign_in.hpp"
#include "cloud/device_token.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/http.hpp"
#include "cloud/printable_text.hpp"
#include "cloud/relay/host.hpp"
#include "cloud/relay/log.hpp"
#include "cloud/strict_record.hpp"
#include "cloud_fixture.hpp"
#include "support/printable_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// Written in the relay log's own line format; tests check that it never begins a line of
// relay.log.
const std::string kForged = "[0.000] Relay connected";

// 2 MiB that try to forge log lines, move the cursor and break UTF-8.
std::string hostile_body() {
  // The forged line, the cursor and colour escapes, the invalid bytes and the e2 80 a8 sequence
  // all sit at the front, so they fall inside any kept prefix.
  std::string body = "denied\n" + kForged + "\r\n\x1b[2J\x1b[31mred\xff\xfe\xc3(\xe2\x80\xa8 ";
  // Pads with A so that, once the 6-byte tail below is added, the body is 2 MiB minus 2 bytes:
  // 2097152 - 8 + 6 = 2097150.
  body += std::string((2u << 20) - body.size() - 8, 'A');
  // TAIL appears only at the very end, so finding it in a cleaned text means the text was not cut.
  body += "\nTAIL\x07";
  return body;
}

// What a cleaned text must be: short, one line, valid UTF-8, no control character.
void expect_clean(const std::string& text, size_t max, const std::string& what) {
  EXPECT_LE(text.size(), max) << what;
  EXPECT_TRUE(is_valid_utf8(text)) << what;
  for (unsigned char c : text)
    EXPECT_FALSE(c < 0x20 || c == 0x7f) << what << ": control byte " << int(c);
  // This sequence is valid UTF-8 and contains no byte below 0x20, so the checks above would pass
  // it; it is caught separately here.
  EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos) << what;
  EXPECT_EQ(text.find("TAIL"), std::string::npos) << what << ": not cut";
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Standard error goes to a file while this lasts, so a test can read what was reported.
class StderrFile {
public:
  // Flushes stdio first so earlier buffered output reaches the real standard error, saves fd 2
  // with dup, then points fd 2 at a truncated file. The temporary descriptor is closed because
  // dup2 keeps its own copy.
  explicit StderrFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushes again so everything written during the test reaches the file before fd 2 is restored
  // from the saved copy.
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // Rereads the file on each call, so a test can poll it while the capture is still active.
  std::string text() const { return read_text(path_); }

private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// The search restarts one byte after each match, so overlapping occurrences are counted: "aaa"
// contains "aa" twice.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class HostileCloud : public CloudFixture {
protected:
  void TearDown() override {
    abort_task(state_->relay_task);
    abort_task(state_->device_sign_in_task);
    CloudFixture::TearDown();
  }
  // relay.log lives in the same directory as the config file.
  std::string relay_log_file() { return read_text(config_path().parent_path() / "relay.log"); }
  // Cuts each recent event after its first "] ", removing the bracketed timestamp and leaving the
  // logged message itself.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& l : state_->relay_recent_events.copy())
      out.push_back(l.substr(l.find("] ") + 2));
    return out;
  }
  // Starts a device sign-in and brings `code` back to its callback, as the browser would.
  void sign_in_with(const std::string& code) {
    Answer a = dispatcher_->call("cloud_sign_in");
    ASSERT_TRUE(a.is_ok()) << a.error;
    StartedSignIn s{a.value["nonce"].get<std::string>(), a.value["port"].get<uint16_t>()};
    callback_get(s.port, s.callback(code));
  }
  size_t count_logged(const std::string& message) {
    auto m = messages();
    // Counts only whole messages that equal the given text exactly, not lines that merely contain
    // it.
    return std::count(m.begin(), m.end(), message);
  }
};

} // namespace

// Line breaks and tabs become spaces (\r\n gives two). Other control bytes and each invalid byte
// become the same three-byte sequence, and valid multi-byte text is kept. When a text is cut, the
// result including the three-byte ellipsis fits within max: "0123456789x" at 10 keeps seven digits
// plus the ellipsis, and six two-byte characters keep three (6 + 3 = 9), because a fourth would
// need 11.
TEST(PrintableText, CutsAndReplaces) {
  struct Row {
    std::string in;
    size_t max;
    std::string out;
  } rows[] = {
      {"plain text", 512, "plain text"},
      {"a\nb\r\nc\td", 512, "a b  c d"},
      {"bell\x07 esc\x1b[0m del\x7f", 512, "bell\xef\xbf\xbd esc\xef\xbf\xbd[0m del\xef\xbf\xbd"},
      {"bad \xff\xfe end", 512, "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"c1 \xc2\x85 ls \xe2\x80\xa8", 512, "c1 \xef\xbf\xbd ls \xef\xbf\xbd"},
      {"overlong \xc0\xaf", 512, "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"caf\xc3\xa9", 512, "caf\xc3\xa9"},
      {"0123456789", 10, "0123456789"},
      {"0123456789x", 10, "0123456\xe2\x80\xa6"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 10,
       "\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x80\xa6"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(printable_text(row.in, row.max), row.out) << row.in;
  std::string long_text = printable_text(hostile_body());
  expect_clean(long_text, kCloudTextMax, "hostile body");
  // The newline after "denied" has become a space, so the forged text can no longer start a line.
  EXPECT_EQ(long_text.rfind("denied " + kForged, 0), 0u) << long_text;
}

// The refresh error shows the status and the start of the body on one line, and the whole message
// stays within 700 bytes despite the 2 MiB body.
TEST_F(HostileCloud, ATokenRefreshErrorBodyIsCutAndCleaned) {
  link();
  cloud_->script("POST", "/api/device/token", Reply::json(500, hostile_body()));
  auto token = cloud_device_access_token(*state_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().rfind("Access token refresh failed (500 Internal Server Error): denied "
                                "[0.000] Relay connected",
                                0),
            0u)
      << token.error();
  expect_clean(token.error(), 700, "refresh error");
}

TEST_F(HostileCloud, TheRelayLogStoresAndShowsOnlyCleanedText) {
  link();
  // Twice: the beat that restart_relay sends may take one of them.
  for (int i = 0; i < 2; ++i)
    cloud_->script("POST", "/api/device/token", Reply::json(503, hostile_body()));
  restart_relay(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  // The stored last error carries the relay's own prefix ahead of the refresh error, and it is
  // bounded by kRelayLineMax.
  auto error = state_->relay_last_error.copy();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("Relay bearer refresh failed: Access token refresh failed (503 ", 0), 0u);
  expect_clean(*error, kRelayLineMax, "lastError");
  std::string file = relay_log_file();
  // Exactly the loop's two lines, each one line, whatever the body held.
  size_t lines = std::count(file.begin(), file.end(), '\n');
  // No more than the loop's two lines, however many newlines the body held.
  EXPECT_EQ(lines, 2u) << file;
  std::istringstream in(file);
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.rfind("[", 0), 0u) << line;
    expect_clean(line, kRelayLineMax + 40, "relay.log line");
  }
  // Finding the forged text right after a newline would mean it started a line of its own.
  EXPECT_EQ(file.find("\n" + kForged), std::string::npos) << "a forged line reached relay.log";
  for (const std::string& line : state_->relay_recent_events.copy())
    expect_clean(line, kRelayLineMax + 40, "recent event");
  // The serialized relay status, which includes the last error and recent events, stays under 4096
  // bytes and printable.
  expect_clean(dump_json(get_relay_status(*state_)), 4096, "relay status");
}

// The exchange error reaches the window as a plain string payload of the cloud-auth-error event,
// prefixed and cleaned.
TEST_F(HostileCloud, AnExchangeErrorReachesTheWindowCleaned) {
  use_dispatcher();
  cloud_->script("POST", "/api/device/exchange", Reply::json(400, hostile_body()));
  sign_in_with("code-1");
  auto event = first_event("cloud-auth-error");
  ASSERT_TRUE(event);
  ASSERT_TRUE(event->payload.is_string());
  std::string text = event->payload.get<std::string>();
  EXPECT_EQ(text.rfind("Device code exchange failed (400 Bad Request): denied ", 0), 0u) << text;
  expect_clean(text, 700, "exchange error");
}

TEST(HostileController, ReplyErrorsAreCutAndCleaned) {
  // The same attack inside a JSON error code: escapes for the control characters, raw bytes
  // for the invalid UTF-8.
  std::string coded = R"({"error":"denied\n[0.000] forged\r\n\u001b[2J)"
                      "\xff\xfe" +
                      std::string(2u << 20, 'A') + R"(\nTAIL\u0007"})";
  struct Row {
    int status;
    std::string body;
  } rows[] = {
      {500, hostile_body()},
      {403, hostile_body()},
      {400, coded},
      {403, coded},
  };
  // controller_read_json_response is called directly with a status and a body, with no network
  // involved. In coded the control characters appear only after the JSON error field is decoded,
  // so cleaning must apply to the decoded text as well as to raw bodies.
  for (const Row& row : rows) {
    auto r = controller_read_json_response({row.status, row.body}, "GET", "/api/org");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("GET /api/org failed (", 0), 0u) << r.error();
    expect_clean(r.error(), 700, "controller error " + std::to_string(row.status));
  }
}

// A token with a line break or a tab could never be sent; it must not be cached as if it could.
TEST_F(HostileCloud, ATokenWithALineBreakIsRefusedAndNotCached) {
  link();
  // A tab or \x01 is not a line break, yet each of the five tokens gets the same refusal.
  for (const char* token :
       {"abc\r\nX-Injected: 1", "abc\ndef", "abc\rdef", "abc\x01", "abc\tdef"}) {
    cloud_->script("POST", "/api/device/token",
                   Reply::json(200, json{{"accessToken", token}, {"expiresIn", 600}}.dump()));
    auto got = cloud_device_access_token(*state_);
    ASSERT_FALSE(got) << token;
    EXPECT_EQ(got.error(), "Invalid device token response: invalid value for `accessToken`: a "
                           "token may not contain line breaks or other control characters");
    EXPECT_FALSE(state_->device_token.copy()) << "a token with a line break was cached";
  }
  // The next clean answer is taken and cached.
  auto good = cloud_device_access_token(*state_);
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(state_->device_token.copy());
}

TEST_F(HostileCloud, TheRelayReportsARefusedTokenInsteadOfConnected) {
  link();
  // Both answers carry the bad token, covering the beat that restart_relay may send as well as the
  // loop's own refresh.
  for (int i = 0; i < 2; ++i)
    cloud_->script("POST", "/api/device/token",
                   Reply::json(200, R"({"accessToken":"abc\r\nX: y","expiresIn":600})"));
  restart_relay(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  // The relay does not report itself connected when its token was refused.
  EXPECT_FALSE(state_->relay_connected.load());
  auto error = state_->relay_last_error.copy();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("a token may not contain line breaks"), std::string::npos) << *error;
  // The next attempt gets a clean token and links.
  sleeper_.release();
  EXPECT_TRUE(cloud_->wait_host_link(1));
}

TEST_F(HostileCloud, AnExchangeTokenWithALineBreakLinksNothing) {
  use_dispatcher();
  cloud_->add_code("code-1", "inst-1");
  cloud_->script("POST", "/api/device/exchange",
                 Reply::json(200, R"({"instanceId":"inst-1","accessToken":"t\r\nX: y"})"));
  sign_in_with("code-1");
  auto event = first_event("cloud-auth-error");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, "Invalid device exchange response: invalid value for `accessToken`: "
                            "a token may not contain line breaks or other control characters");
  // Nothing from the refused exchange is kept: no cached token, no instance id in config, no
  // instance key in the store.
  EXPECT_FALSE(state_->device_token.copy());
  EXPECT_FALSE(load_config().cloudInstanceId);
  EXPECT_FALSE(store_->get(kInstanceKeyEntry));
}

// Three 503 beats log one failure line, and the first success after them logs one recovery line,
// so a run of equal failures is not repeated. The 503 body echoes the token to check that it stays
// out of relay.log.
TEST_F(HostileCloud, HeartbeatFailuresAreLoggedOncePerChangeWithoutTheToken) {
  freeze_clock(1'800'000'000'000);
  link();
  auto token = cloud_device_access_token(*state_);
  ASSERT_TRUE(token);
  const std::string beat = "/api/instances/{}/heartbeat";
  Reply echo = Reply::json(503, "token " + *token);
  for (int i = 0; i < 3; ++i)
    cloud_->script("POST", beat, echo);
  restart_heartbeat(state_);
  // Three failing beats, then a good one.
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(sleeper_.wait_for(i));
    sleeper_.release();
  }
  ASSERT_TRUE(sleeper_.wait_for(4));
  EXPECT_EQ(count_logged("Heartbeat failed (503 Service Unavailable)"), 1u);
  EXPECT_EQ(count_logged("Heartbeat delivered again"), 1u);
  // The token expires: the next failure is the refresh's, logged once, and even an answer that
  // echoes the token does not bring it into the log.
  now_ms_ += 700'000;
  // Both refreshes fail, and the two waits that follow them still produce only one refresh line.
  for (int i = 0; i < 2; ++i)
    cloud_->script("POST", "/api/device/token", Reply::json(500, "echo " + *token));
  sleeper_.release();
  ASSERT_TRUE(sleeper_.wait_for(5));
  sleeper_.release();
  ASSERT_TRUE(sleeper_.wait_for(6));
  auto m = messages();
  size_t refresh_lines = std::count_if(m.begin(), m.end(), [](const std::string& l) {
    return l.rfind("Heartbeat failed: Access token refresh failed (500 ", 0) == 0;
  });
  EXPECT_EQ(refresh_lines, 1u);
  EXPECT_EQ(relay_log_file().find(*token), std::string::npos) << "the log holds the token";
  expect_no_secret(cloud_->secrets(), state_->relay_recent_events.copy());
}

namespace {

// A store whose calls wait like a locked keyring's unlock dialog: until they are cancelled.
class NeverAnsweringStore : public SecretStore {
public:
  // Removal returns at once, so a sign-out that removes keys is never held up by this store.
  void remove(std::string_view) override {}
  size_t waits() {
    std::lock_guard g(m_);
    return waits_;
  }

protected:
  // Every read blocks, then reports that nothing was found.
  std::optional<std::string> lookup(std::string_view, TaskControl* cancel) override {
    block(cancel);
    return std::nullopt;
  }
  // Every write blocks, then reports failure.
  Status store(std::string_view, std::string_view, TaskControl* cancel, LateWrite) override {
    block(cancel);
    return failure("Keyring store error: cancelled");
  }

private:
  // The call is counted before blocking, so a test can see that a flow has reached the keyring
  // while it is still stuck there.
  void block(TaskControl* cancel) {
    {
      std::lock_guard g(m_);
      ++waits_;
    }
    // Without a way to cancel, the test's own guard ends the wait after 20 s.
    if (!cancel) {
      std::this_thread::sleep_for(20s);
      return;
    }
    // Sleeps in 20 s steps for as long as sleep_for returns true; only a false result ends the
    // wait.
    while (cancel->sleep_for(20s)) {
    }
  }
  std::mutex m_;
  size_t waits_ = 0;
};

class KeyringWaitTest : public HostileCloud {
protected:
  void SetUp() override {
    HostileCloud::SetUp();
    // Replaces the secret store with one that never answers, and registers code-1 for instance
    // inst-1, so a device sign-in runs up to the keyring.
    keyring_ = std::make_shared<NeverAnsweringStore>();
    set_secret_store(keyring_);
    use_dispatcher();
    cloud_->add_code("code-1", "inst-1");
  }
  void start() { sign_in_with("code-1"); }
  // Starts a controller sign-in and brings a code back to its callback.
  void start_controller_sign_in(const std::string& code) {
    cloud_->add_controller_code(code, "ctl-1");
    Answer a =
        dispatcher_->call("controller_sign_in", {{"platform", "linux"}, {"displayName", "D"}});
    ASSERT_TRUE(a.is_ok()) << a.error;
    StartedSignIn s{a.value["nonce"].get<std::string>(), a.value["port"].get<uint16_t>()};
    callback_get(s.port, s.callback(code));
  }
  void start_step_up() {
    // The controller must be marked enabled with device ctl-1 in config before controller_step_up
    // is called; the callback then brings the fixed code step-code.
    Status saved = update_config([](Config& c) {
      c.cloudControllerEnabled = true;
      c.cloudControllerDeviceId = "ctl-1";
    });
    ASSERT_TRUE(saved.ok()) << saved.error();
    Answer a = dispatcher_->call("controller_step_up");
    ASSERT_TRUE(a.is_ok()) << a.error;
    StartedSignIn s{a.value["nonce"].get<std::string>(), a.value["port"].get<uint16_t>()};
    callback_get(s.port, s.callback("step-code"));
  }
  void TearDown() override {
    abort_task(state_->controller_sign_in_task);
    abort_task(state_->controller_step_up_task);
    HostileCloud::TearDown();
  }
  std::shared_ptr<NeverAnsweringStore> keyring_;
};

} // namespace

// With keyring_wait at 300 ms, the window first gets kCloudKeyringWait with a null payload and
// then the auth error, well under 10 s. A single keyring call means the flow stopped after the
// timed-out read, and no exchange was requested.
TEST_F(KeyringWaitTest, TheWindowIsToldAndTheLimitEndsTheWait) {
  CloudSettings s = cloud_settings();
  s.keyring_wait = 300ms;
  set_cloud_settings(s);
  auto started = std::chrono::steady_clock::now();
  start();
  auto asked = first_event(std::string(kCloudKeyringWait));
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->payload.is_null());
  auto error = first_event("cloud-auth-error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload, "The keyring did not answer within 1 s; unlock it and try again");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(keyring_->waits(), 1u) << "the key was stored after a cancelled read";
  EXPECT_TRUE(cloud_->requests_to("/api/device/exchange").empty());
}

TEST_F(KeyringWaitTest, TheControllerFlowsSayTheyWaitAndTheLimitEndsThem) {
  CloudSettings settings = cloud_settings();
  settings.keyring_wait = 300ms;
  set_cloud_settings(settings);
  struct Row {
    const char* flow;
    std::function<void()> start;
    std::string wait_event, error_event, request;
  } rows[] = {
      {"sign-in", [&] { start_controller_sign_in("ctl-code"); }, "controller-keyring-wait",
       "controller-auth-error", "/api/controllers/exchange"},
      {"step-up", [&] { start_step_up(); }, "controller-step-up-keyring-wait",
       "controller-step-up-error", "/api/controllers/"},
  };
  // Both flows run in one test; each row names its own wait and error events, plus the request
  // that must never be sent.
  for (auto& row : rows) {
    SCOPED_TRACE(row.flow);
    row.start();
    auto asked = first_event(row.wait_event);
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->payload.is_null());
    auto error = first_event(row.error_event);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, "The keyring did not answer within 1 s; unlock it and try again");
    EXPECT_TRUE(cloud_->requests_to(row.request).empty());
  }
}

TEST_F(KeyringWaitTest, SignOutAndANewSignInGoAheadWhileAStoreWaits) {
  start_controller_sign_in("ctl-code-1");
  ASSERT_TRUE(first_event("controller-keyring-wait"));
  // One recorded wait means the sign-in is now blocked inside the keyring.
  ASSERT_TRUE(eventually([&] { return keyring_->waits() == 1; }));
  auto started = std::chrono::steady_clock::now();
  // The controller sign-out leaves the flow waiting and answers at once all the same.
  EXPECT_TRUE(dispatcher_->call("controller_sign_out").is_ok());
  EXPECT_TRUE(dispatcher_->call("cloud_sign_out").is_ok());
  // Both sign-outs return within 2 s even though the store is still blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  auto first = state_->controller_sign_in_task.copy();
  ASSERT_TRUE(first);
  // The sign-out left the first flow running rather than ending it.
  EXPECT_FALSE(first->finished());
  // A new sign-in replaces the waiting one and reaches the keyring itself.
  start_controller_sign_in("ctl-code-2");
  EXPECT_TRUE(eventually([&] { return keyring_->waits() == 2; }));
  // Only the replacement ends the first flow.
  EXPECT_TRUE(eventually([&] { return first->finished(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // At this point neither the replaced flow nor the new one has emitted any controller-auth-
  // event.
  EXPECT_TRUE(event_names("controller-auth-").empty());
}

// cloud_sign_out ends a device sign-in that is blocked on the keyring within 5 s, and the aborted
// flow emits no cloud-auth- event.
TEST_F(KeyringWaitTest, AnAbortEndsTheWaitAtOnce) {
  start();
  ASSERT_TRUE(first_event(std::string(kCloudKeyringWait)));
  ASSERT_TRUE(eventually([&] { return keyring_->waits() == 1; }));
  auto task = state_->device_sign_in_task.copy();
  ASSERT_TRUE(task);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(dispatcher_->call("cloud_sign_out").is_ok());
  EXPECT_TRUE(eventually([&] { return task->finished(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(event_names("cloud-auth-").empty());
}

// A token that the placeholder itself holds ("e" and "t" of "[token]") is replaced once: the
// heartbeat logs its problem and goes on to its next wait.
TEST_F(HostileCloud, ATokenInsideThePlaceholderIsReplacedOnce) {
  // With token "e", every e in the message becomes [token], and the e inside each inserted [token]
  // is left alone. The token "[token]" never occurs in the message, which therefore stays
  // unchanged.
  struct Row {
    std::string token;
    std::string logged;
  } rows[] = {
      {"e", "H[token]artb[token]at fail[token]d (503 S[token]rvic[token] Unavailabl[token])"},
      {"t", "Hear[token]bea[token] failed (503 Service Unavailable)"},
      {"[token]", "Heartbeat failed (503 Service Unavailable)"},
  };
  link();
  // sleeper_ keeps counting across rows, so the expected number of waits grows by one each round.
  size_t waits = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.token);
    // Clearing the cached token makes each round fetch the token that issue_tokens_as now issues.
    cloud_clear_device_token(*state_);
    state_->relay_recent_events.lock()->clear();
    cloud_->issue_tokens_as({row.token});
    cloud_->script("POST", "/api/instances/{}/heartbeat", Reply::json(503, ""));
    restart_heartbeat(state_);
    ASSERT_TRUE(sleeper_.wait_for(++waits)) << "the heartbeat did not come to its wait";
    auto held = state_->device_token.copy();
    ASSERT_TRUE(held);
    // The odd token was cached and used for the beat; only the logged text hides it.
    EXPECT_EQ(held->token, row.token);
    EXPECT_EQ(messages(), std::vector<std::string>{row.logged});
  }
}

// A cloud answer that echoes every token this process holds: none of them reaches the relay
// log, the stored error that the heartbeat sends back, or standard error.
TEST_F(HostileCloud, AnEchoedTokenReachesNoLogNoStoredErrorAndNoStandardError) {
  freeze_clock(1'800'000'000'000);
  link();
  auto device = cloud_device_access_token(*state_);
  ASSERT_TRUE(device) << device.error();
  const int64_t later = now_ms_ + 3'600'000;
  const std::string controller = "ctl-held-controller-token";
  const std::string step_up = "stp-held-step-up-token";
  // The controller and step-up tokens are cached for another hour, so all three count as held when
  // the echo arrives.
  state_->controller_token.set(CachedToken{controller, later});
  state_->step_up_token.set(CachedToken{step_up, later});
  const std::vector<std::string> tokens = {*device, controller, step_up};
  // The device token has expired but is still held; every refresh echoes all three.
  now_ms_ += 700'000;
  // The newline in the echo also tests that the scrubbed error stays on one line.
  std::string echo = "device " + *device + "\ncontroller " + controller + " step-up " + step_up;
  for (int i = 0; i < 3; ++i)
    cloud_->script("POST", "/api/device/token", Reply::json(500, echo));

  // Capture starts before restart_relay, so both beats' reports land in the file.
  StderrFile err(dir_.path() / "stderr.txt");
  // One beat from the restart, the loop's refresh, one beat from the loop.
  restart_relay(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  // The reports arrive from other threads, so the test polls until both lines are present.
  ASSERT_TRUE(eventually([&] { return occurrences(err.text(), "heartbeat not sent") == 2; }))
      << err.text();
  // Each held token is replaced by [token], and the newline is turned into a space.
  const std::string scrubbed =
      "Access token refresh failed (500 Internal Server Error): device [token] controller "
      "[token] step-up [token]";
  auto error = state_->relay_last_error.copy();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Relay bearer refresh failed: " + scrubbed);
  EXPECT_NE(relay_log_file().find("Relay bearer refresh failed: " + scrubbed + "; retrying in 5s"),
            std::string::npos)
      << relay_log_file();
  EXPECT_EQ(occurrences(err.text(), "mirevolt: heartbeat not sent: " + scrubbed + "\n"), 2u)
      << err.text();

  // The next beat goes through with a fresh token and carries the stored error.
  ASSERT_TRUE(heartbeat_send(*state_));
  auto beats = cloud_->requests_to("/api/instances/");
  ASSERT_FALSE(beats.empty());
  auto body = json::parse(beats.back().body);
  EXPECT_EQ(body["relayLastError"], "Relay bearer refresh failed: " + scrubbed);

  // Collects every place the echo could have reached: recent events, the stored error, relay.log,
  // standard error and the sent beat body.
  std::vector<std::string> texts = state_->relay_recent_events.copy();
  texts.push_back(*error);
  texts.push_back(relay_log_file());
  texts.push_back(err.text());
  texts.push_back(beats.back().body);
  expect_no_secret(tokens, texts);
}

// Keys quoted by a strict reader's "duplicate key" error, however hostile, reach the caller
// short and printable.
TEST_F(HostileCloud, ADuplicateKeyIsQuotedPrintable) {
  link();
  // These are JSON escapes inside the key text, so the reader decodes them into separators,
  // control characters and a newline before a forged line.
  const std::string separators = "\\u2028\\u2029\\u0085\\u009b31m\\u001b[2J\\n[0.000] forged";
  struct Row {
    std::string name;
    std::string key;
  } rows[] = {
      {"separators", "k" + separators},
      {"long", std::string(4000, 'k') + separators},
      {"multibyte at the cut", std::string(39, 'k') + "\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"raw bytes", "k\xc2\x85\xc2\x9b\xe2\x80\xa8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The key appears twice, with values 1 and 2; the reader refuses the answer and quotes the
    // key, which starts with k in every row.
    std::string body = "{\"accessToken\":\"t\",\"" + row.key + "\":1,\"" + row.key + "\":2}";
    cloud_->script("POST", "/api/device/token", Reply::json(200, body));
    auto token = cloud_device_access_token(*state_);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().rfind("Invalid device token response: duplicate key `k", 0), 0u)
        << token.error();
    // The extra 40 bytes over kCloudTextMax allow for the fixed prefix of the message.
    expect_printable(token.error(), kCloudTextMax + 40, "duplicate key error");
    EXPECT_FALSE(state_->device_token.copy());
  }
}

// Names from the cloud are shown and kept bounded and printable; an identifier that is not
// printable or too long links nothing.
TEST_F(HostileCloud, IdentityFieldsFromTheExchangeAreBoundedAndPrintable) {
  use_dispatcher();
  // Valid UTF-8 (the answer is JSON), with every kind of control character and 2 MiB long.
  const std::string hostile_email = "denied\n" + kForged + "\r\n\x1b[2J\xe2\x80\xa8\xc2\x9b" +
                                    std::string(2u << 20, 'A') + "\nTAIL\x07";
  const std::string hostile_name = "Evil\xe2\x80\xa8Name\x1b[31m\xc2\x9b" + std::string(600, 'n');
  // Each code links to an instance id that must be refused: one with a line break, one of 300
  // bytes against the 256-byte limit, and one with an escape sequence.
  cloud_->add_code("code-id-break", "inst\n[0.000] forged");
  cloud_->add_code("code-id-long", std::string(300, 'i'));
  cloud_->add_code("code-id-escape", "inst\xc2\x9b\x31m");
  // Each refusal gives the same error and stores no instance id.
  for (const char* code : {"code-id-break", "code-id-long", "code-id-escape"}) {
    SCOPED_TRACE(code);
    events_->clear();
    sign_in_with(code);
    auto event = first_event("cloud-auth-");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "cloud-auth-error");
    EXPECT_EQ(event->payload, "Invalid device exchange response: invalid value for `instanceId`: "
                              "an identifier must be at most 256 bytes of printable text");
    EXPECT_FALSE(load_config().cloudInstanceId);
  }

  events_->clear();
  // The hostile email and name are accepted but cleaned: the email's newline has become a space,
  // and the name's separator is replaced; both are bounded by kLabelMax.
  cloud_->add_code("code-names", "inst-1", hostile_email, hostile_name);
  sign_in_with("code-names");
  auto done = first_event("cloud-auth-");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->name, "cloud-auth-complete") << done->payload.dump();
  EXPECT_EQ(done->payload["instanceId"], "inst-1");
  for (const char* field : {"email", "name"}) {
    ASSERT_TRUE(done->payload[field].is_string()) << field;
    expect_printable(done->payload[field].get<std::string>(), kLabelMax, field);
  }
  EXPECT_EQ(done->payload["email"].get<std::string>().rfind("denied " + kForged, 0), 0u);
  EXPECT_EQ(done->payload["name"].get<std::string>().rfind("Evil\xef\xbf\xbdName", 0), 0u);
  // The stored email matches the one shown in the event, so the cleaning happens before storage.
  std::optional<std::string> stored = load_config().cloudUserEmail;
  ASSERT_TRUE(stored);
  const std::string shown = done->payload["email"].get<std::string>();
  EXPECT_EQ(*stored, shown);
  Answer status = dispatcher_->call("get_cloud_status");
  ASSERT_TRUE(status.is_ok()) << status.error;
  // The status query returns the same cleaned email.
  EXPECT_EQ(status.value["email"].get<std::string>(), shown);
}
