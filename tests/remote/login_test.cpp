/*
 * Tests cover remote sign-in from its parts up to a running server. LoginLimiter is run directly
 * on a fake clock to show a sliding 60 s window of five reservations per address; a success drops
 * the address's record and old records are purged. The form reader, bcrypt hashing and the
 * client-address key are checked by tables. Fixture tests then post to a running server and count
 * bcrypt checks through g_bcrypt_checks to show the order a login takes: form parsing and the
 * cross-site check first, then a limiter reservation, then the password check. When the login pool
 * is full, the server answers 503 and counts nothing.
 */
#include "remote/client_address.hpp"
#include "remote/login.hpp"
#include "remote/login_limiter.hpp"
#include "remote/password.hpp"
#include "remote/remote_fixture.hpp"
#include "support/pool_gate.hpp"

#include <gtest/gtest.h>

#include <crypt.h>
#include <future>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// Every function from fn() reads the same shared instant, so advance, or a direct write to *now,
// moves the clock for every limiter or server already holding one.
struct FakeClock {
  std::shared_ptr<RemoteInstant> now = std::make_shared<RemoteInstant>(std::chrono::hours(1000));
  RemoteClock fn() const {
    return [n = now] { return *n; };
  }
  void advance(std::chrono::seconds s) { *now += s; }
};

class Login : public RemoteHostTest {};

} // namespace

TEST(LoginLimiter, LocksOutAfterFiveFailuresUntilTheWindowIsSixtySecondsOld) {
  FakeClock clock;
  LoginLimiter limiter(clock.fn());
  // Five reservations in the window pass; the sixth is refused and, as the unchanged count shows,
  // does not extend the lock-out.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(limiter.reserve("1.2.3.4")) << i;
  EXPECT_FALSE(limiter.reserve("1.2.3.4"));
  EXPECT_EQ(limiter.records()["1.2.3.4"].count, 5u); // a locked-out attempt changes nothing
  EXPECT_TRUE(limiter.reserve("5.6.7.8"));           // other addresses are not affected
  // At 59 s the first reservation is still inside the 60 s window; at 60 s it has left, so
  // counting restarts at one.
  clock.advance(59s);
  EXPECT_FALSE(limiter.reserve("1.2.3.4"));
  clock.advance(1s);
  EXPECT_TRUE(limiter.reserve("1.2.3.4")); // a new window, counted from one
  EXPECT_EQ(limiter.records()["1.2.3.4"].count, 1u);
}

TEST(LoginLimiter, SuccessForgetsTheAddressAndOldRecordsArePurged) {
  FakeClock clock;
  LoginLimiter limiter(clock.fn());
  limiter.reserve("a");
  limiter.reserve("a");
  // A success drops the address's record entirely, not just its count.
  limiter.succeeded("a");
  EXPECT_EQ(limiter.records().count("a"), 0u);
  limiter.reserve("old");
  // Records are purged during a later reserve once they are 120 s old: at 119 s "old" is kept and
  // at 120 s it is gone, while each of b's two reservations is counted.
  clock.advance(119s);
  limiter.reserve("b");
  EXPECT_EQ(limiter.records().count("old"), 1u);
  clock.advance(1s);
  limiter.reserve("b");
  EXPECT_EQ(limiter.records().count("old"), 0u);
  EXPECT_EQ(limiter.records()["b"].count, 2u);
}

// Attempts every half second for five minutes, and one burst per window edge: no 60 s span
// ever holds more than five checks, and a lock-out lasts until the oldest check is 60 s old.
TEST(LoginLimiter, NoSixtySecondSpanHoldsMoreThanFiveChecks) {
  FakeClock clock;
  LoginLimiter limiter(clock.fn());
  RemoteInstant start = *clock.now;
  std::vector<RemoteInstant> allowed;
  for (int step = 0; step < 600; ++step) {
    // 600 steps of 500 ms cover 300 s, and 119 steps span 59.5 s. Steps 117, 236, 355, 474 and 593
    // therefore each send six tries just before a window opened by an earlier burst would end.
    int tries = step % 119 == 117 ? 6 : 1; // bursts just before the old window's end
    for (int i = 0; i < tries; ++i)
      if (limiter.reserve("9.9.9.9")) allowed.push_back(*clock.now);
    *clock.now += 500ms;
  }
  ASSERT_GE(allowed.size(), 25u);
  for (size_t i = 0; i < allowed.size(); ++i) {
    size_t in_span = 0;
    // For each allowed attempt, counts the allowed attempts in the 60 s starting there. A window
    // reset on fixed edges would let a burst at one edge and another just after it both through.
    for (size_t j = i; j < allowed.size() && allowed[j] - allowed[i] < 60s; ++j)
      ++in_span;
    EXPECT_LE(in_span, 5u) << "span from " << (allowed[i] - start) / 1ms << " ms";
  }

  // Four checks, then a fifth 58.5 s later: the address stays locked until the first four are
  // 60 s old, and then gets exactly four more.
  LoginLimiter fresh(clock.fn());
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(fresh.reserve("a"));
  *clock.now += 58500ms;
  EXPECT_TRUE(fresh.reserve("a"));
  *clock.now += 1000ms;
  // At 59.5 s the first four checks are still inside the window.
  EXPECT_FALSE(fresh.reserve("a"));
  *clock.now += 500ms;
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(fresh.reserve("a")) << i;
  EXPECT_FALSE(fresh.reserve("a"));
}

TEST(LoginForm, Rows) {
  struct Row {
    std::optional<std::string> type;
    std::string body;
    unsigned status;
    std::optional<std::string> password;
  };
  const std::string form = "application/x-www-form-urlencoded";
  // A status of 0 means the form was read. 415 is for a missing or non-form Content-Type; 422 is
  // for a form without exactly one password field or with a value that fails to decode. A charset
  // parameter is accepted, other fields are ignored, + and percent escapes are decoded, and an
  // empty value reads as an empty password.
  const Row rows[] = {
      {form, "password=abc", 0, "abc"},
      {form + "; charset=UTF-8", "x=1&password=a+b%21", 0, "a b!"},
      {"application/json", R"({"password":"abc"})", 415, std::nullopt},
      {std::nullopt, "password=abc", 415, std::nullopt},
      {form, "pass=abc", 422, std::nullopt},
      {form, "", 422, std::nullopt},
      {form, "password=a&password=b", 422, std::nullopt},
      {form, "password=%FF", 422, std::nullopt},
      {form, "password=", 0, ""},
  };
  for (const auto& row : rows) {
    auto read = read_login_form(row.type, row.body);
    EXPECT_EQ(read.status, row.status) << row.body;
    EXPECT_EQ(read.password, row.password) << row.body;
  }
  EXPECT_EQ(read_login_form("text/plain", "").error,
            "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
  EXPECT_TRUE(read_login_form(form, "a=b").error.starts_with("Failed to deserialize form body: "));
}

TEST(Password, HashIsBcrypt2bCost10AndVerifies) {
  auto h = remote_password_hash("s3cret");
  ASSERT_TRUE(h) << h.error();
  // $2b$ is the bcrypt version and 10 the cost.
  EXPECT_TRUE(h->starts_with("$2b$10$"));
  EXPECT_TRUE(is_bcrypt_hash(*h));
  EXPECT_TRUE(remote_password_matches("s3cret", *h));
  EXPECT_FALSE(remote_password_matches("s3cret!", *h));
  EXPECT_NE(*remote_password_hash("s3cret"), *h); // a fresh salt each time
}

TEST(Password, OtherToolsHashesVerify) {
  // Debian's python3-bcrypt writes "$2b$", htpasswd -B "$2y$".
  ProcessResult py =
      run_process({.argv = {"/usr/bin/python3", "-c",
                            "import bcrypt,sys;"
                            "print(bcrypt.hashpw(b'tool pass', bcrypt.gensalt(4)).decode())"}});
  ASSERT_TRUE(py.success()) << py.err;
  std::string py_hash = py.out.substr(0, py.out.find('\n'));
  EXPECT_TRUE(py_hash.starts_with("$2b$"));
  EXPECT_TRUE(remote_password_matches("tool pass", py_hash));
  EXPECT_FALSE(remote_password_matches("tool pas", py_hash));

  ProcessResult ht = run_process({.argv = {"htpasswd", "-nbB", "-C", "4", "u", "tool pass"}});
  ASSERT_TRUE(ht.success()) << ht.err;
  // htpasswd -n prints user:hash, so with user u, starting at index 2 drops "u:" and the length
  // stops before the newline.
  std::string ht_hash = ht.out.substr(2, ht.out.find('\n') - 2);
  EXPECT_TRUE(ht_hash.starts_with("$2y$"));
  EXPECT_TRUE(remote_password_matches("tool pass", ht_hash));
}

TEST(Password, NonBcryptStoredValuesNeverReachCrypt) {
  // Forms crypt itself would verify: DES, MD5 and SHA-512 crypt of "pw".
  std::vector<std::string> stored;
  crypt_data data{};
  for (const char* setting : {"ab", "$1$saltsalt$", "$6$saltsalt$"}) {
    const char* out = crypt_r("pw", setting, &data);
    // crypt_r signals failure with null or a string starting with *, so each stored value here is
    // one crypt itself accepts.
    ASSERT_TRUE(out && out[0] != '*') << setting;
    stored.emplace_back(out);
  }
  auto good = *remote_password_hash("pw");
  // A bcrypt string is 60 characters; each of the following variants breaks one part of that
  // format.
  stored.push_back(good.substr(0, 59));                        // one short
  stored.push_back(good + "x");                                // one long
  stored.push_back("$2x$" + good.substr(4));                   // unknown version
  stored.push_back(good.substr(0, 4) + "03" + good.substr(6)); // cost below 4
  stored.push_back(good.substr(0, 7) + "!" + good.substr(8));  // outside the alphabet
  stored.push_back("");
  for (const auto& s : stored) {
    uint64_t before = g_bcrypt_checks;
    EXPECT_FALSE(remote_password_matches("pw", s)) << s;
    // An unchanged check counter shows the value was refused by the format test before any bcrypt
    // work ran.
    EXPECT_EQ(g_bcrypt_checks.load(), before) << s;
  }
}

TEST_F(Login, SetPasswordRows) {
  struct Row {
    std::string password;
    std::optional<std::string> error;
  };
  // 72 bytes is bcrypt's input limit, so 72 passes and 73 is refused; each refused row leaves the
  // stored config as it was.
  const Row rows[] = {
      {"", "Password cannot be empty"},
      {std::string(73, 'a'), "Password must be at most 72 bytes"},
      {std::string("a\0b", 3), "Password must not contain a NUL character"},
      {std::string(72, 'a'), std::nullopt},
      {"fine", std::nullopt},
  };
  for (const auto& row : rows) {
    auto before = load_config().remotePassword;
    Answer a = t.call("set_remote_password", {{"password", row.password}});
    if (row.error) {
      EXPECT_EQ(a.error, *row.error);
      EXPECT_EQ(load_config().remotePassword, before);
    } else {
      ASSERT_TRUE(a.is_ok()) << a.error;
      ASSERT_TRUE(load_config().remotePassword);
      EXPECT_TRUE(remote_password_matches(row.password, *load_config().remotePassword));
    }
  }
}

TEST_F(Login, PageGoodAndWrongPasswords) {
  uint16_t port = start();
  HttpReply page = http_get(port, "/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, login_page());
  // A page with no error carries no leftover error marker.
  EXPECT_EQ(page.body.find("<!--ERROR-->"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Mirevolt - Login</title>"), std::string::npos);
  EXPECT_TRUE(page.has("content-security-policy"));

  HttpReply wrong = login_post(port, "nope");
  EXPECT_EQ(wrong.status, 200);
  // A wrong password redraws the page with status 200 and the error text, and sets no cookie.
  EXPECT_NE(wrong.body.find(R"(<div class="err">Wrong password</div>)"), std::string::npos);
  EXPECT_FALSE(wrong.has("set-cookie"));

  HttpReply good = login_post(port, kPassword);
  EXPECT_EQ(good.status, 303);
  EXPECT_EQ(good.header("location"), "/");
  EXPECT_TRUE(good.has("content-security-policy"));
  std::string cookie = good.header("set-cookie");
  // "mirevolt_session=" is 17 characters, so the token runs from index 17 to the first ';'. It
  // must be 32 characters from the URL-safe base64 alphabet.
  std::string token = cookie.substr(17, cookie.find(';') - 17);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The cookie is a one-hour session, hidden from scripts and not sent on cross-site requests.
  EXPECT_EQ(cookie,
            "mirevolt_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600");
}

TEST_F(Login, BadFormsAreAnsweredBeforeTheLimiter) {
  uint16_t port = start();
  HttpReply json_login = http_call(port, {.method = http::verb::post,
                                          .target = "/login",
                                          .headers = {{"Content-Type", "application/json"}},
                                          .body = R"({"password":"correct horse"})"});
  // The 415 answer comes back without the CSP header that the HTML answers carry.
  EXPECT_EQ(json_login.status, 415);
  EXPECT_FALSE(json_login.has("content-security-policy"));
  HttpReply no_field =
      http_call(port, {.method = http::verb::post,
                       .target = "/login",
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = "pw=x"});
  EXPECT_EQ(no_field.status, 422);
  EXPECT_TRUE(no_field.body.starts_with("Failed to deserialize form body: "));
  // An empty limiter shows malformed forms are answered before an attempt is reserved, so they
  // cannot lock an address out.
  EXPECT_TRUE(t.state->remote_host.copy()->server->login_attempts.records().empty());
}

TEST_F(Login, CookieIsSecureOnlyInTunnelOnlyMode) {
  for (auto [mode, secure] : {std::pair{RemoteExposureMode::LoopbackOnly, false},
                              std::pair{RemoteExposureMode::Lan, false},
                              std::pair{RemoteExposureMode::TunnelOnly, true}}) {
    set_mode(mode);
    uint16_t port = start();
    HttpReply r = login_post(port, kPassword);
    // Only tunnelOnly mode adds the Secure attribute.
    EXPECT_EQ(r.header("set-cookie").ends_with("; Secure"), secure) << to_string(mode);
    t.call("stop_remote_host");
  }
}

TEST_F(Login, ParallelWrongGuessesGetAtMostFiveChecks) {
  uint16_t port = start();
  uint64_t before = g_bcrypt_checks;
  std::vector<std::future<HttpReply>> guesses;
  for (int i = 0; i < 50; ++i)
    guesses.push_back(std::async(
        std::launch::async, [port, i] { return login_post(port, "guess " + std::to_string(i)); }));
  int locked = 0;
  for (auto& g : guesses) {
    HttpReply r = g.get();
    EXPECT_EQ(r.status, 200);
    locked += r.body.find("Too many attempts. Wait 60 seconds.") != std::string::npos;
  }
  // Even when fifty requests from one address race, the limiter must admit at most five checks and
  // show the lock-out page to exactly the other 45.
  EXPECT_LE(g_bcrypt_checks - before, 5u);
  EXPECT_EQ(locked, 45);
  // The right password is refused too while locked out.
  HttpReply r = login_post(port, kPassword);
  EXPECT_NE(r.body.find("Too many attempts"), std::string::npos);
  EXPECT_FALSE(r.has("set-cookie"));
}

TEST_F(Login, UnusableStoredHashMakesEveryLoginWrong) {
  // A stored value in DES-crypt form still lets the host start.
  configure([](Config& c) { c.remotePassword = "ab01234567890"; }); // a DES-crypt form
  Answer a = t.call("start_remote_host");
  ASSERT_TRUE(a.is_ok()) << a.error;
  uint16_t port = a.value["port"].get<uint16_t>();
  uint64_t before = g_bcrypt_checks;
  for (const char* pw : {"ab", "pw", ""}) {
    HttpReply r = login_post(port, pw);
    EXPECT_NE(r.body.find("Wrong password"), std::string::npos) << pw;
    EXPECT_FALSE(r.has("set-cookie"));
  }
  // No bcrypt check ran for any password, because the stored value fails the format test first.
  EXPECT_EQ(g_bcrypt_checks.load(), before);
}

TEST_F(Login, PasswordChangeWhileRunningEndsRemoteAccess) {
  WsClient ws;
  auto [port, cookie, id] = start_and_watch(ws, "sleep 60");

  // Setting a password while the host runs closes watched sockets and voids existing session
  // cookies. The listener on the same port then checks only the new password.
  Answer a = t.call("set_remote_password", {{"password", "new password"}});
  ASSERT_TRUE(a.is_ok()) << a.error;
  expect_stopped(ws);
  EXPECT_EQ(http_get(port, "/api/terminals", {{"Cookie", cookie}}).status, 401);
  EXPECT_NE(login_post(port, kPassword).body.find("Wrong password"), std::string::npos);
  EXPECT_EQ(login_post(port, "new password").status, 303);

  // Clearing the password makes the last one wrong as well.
  ASSERT_TRUE(t.call("clear_remote_password").is_ok());
  EXPECT_NE(login_post(port, "new password").body.find("Wrong password"), std::string::npos);
}

// The server's own clock is moved by the test: four wrong passwords, a fifth 58.5 s later,
// then a burst 1.5 s after that gets four checks, not a fresh five, and the right password is
// refused while the address is still locked.
TEST_F(Login, LockOutHoldsFiveChecksInAnySixtySecondsOnTheServer) {
  FakeClock clock;
  // Handing the fake clock to the settings before start makes the server's limiter read the clock
  // the test moves.
  remote_host_settings().clock = clock.fn();
  uint16_t port = start();
  uint64_t before = g_bcrypt_checks;
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(login_post(port, "wrong").body.find("Wrong password"), std::string::npos);
  *clock.now += 58500ms;
  EXPECT_NE(login_post(port, "wrong").body.find("Wrong password"), std::string::npos);
  *clock.now += 1000ms;
  HttpReply locked = login_post(port, kPassword);
  EXPECT_NE(locked.body.find("Too many attempts. Wait 60 seconds."), std::string::npos);
  EXPECT_FALSE(locked.has("set-cookie"));
  // The attempt at 59.5 s was refused without a check, so the count stays at five.
  EXPECT_EQ(g_bcrypt_checks - before, 5u);

  *clock.now += 500ms; // 60 s after the first four
  int wrong = 0;
  // At 60 s the first four checks leave the window. Four of the six posts are checked and two are
  // locked out, bringing the total to nine.
  for (int i = 0; i < 6; ++i)
    wrong += login_post(port, "wrong").body.find("Wrong password") != std::string::npos;
  EXPECT_EQ(wrong, 4);
  EXPECT_EQ(g_bcrypt_checks - before, 9u);
  *clock.now += 58s;
  EXPECT_NE(login_post(port, kPassword).body.find("Too many attempts"), std::string::npos);
  *clock.now += 500ms; // 60 s after the fifth: one check is free
  EXPECT_EQ(login_post(port, kPassword).status, 303);
}

// A form another site posts is refused before the password check and counts nothing, so no
// page can lock the user out; our own page's posts go through.
TEST_F(Login, CrossSiteLoginPostsAreRefusedAndCountNothing) {
  uint16_t port = start();
  std::string own = own_origin(port);
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Allowed: Sec-Fetch-Site exactly same-origin or none; an Origin equal to this server's own
  // origin or to localhost on the same port; Origin null only together with same-origin; a Referer
  // inside the own origin; or none of these headers at all. A bad Origin outweighs a good Referer,
  // and the match is case-sensitive.
  const Row rows[] = {
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Referer", "https://evil.example/page"}}, 403},
      {{{"Referer", "not a url"}}, 403},
      {{{"Origin", "https://evil.example"}, {"Referer", own + "/login"}}, 403},
      // The browser's word on where the form came from outranks what a page can shape.
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Referer", own + "/login"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", own}, {"Sec-Fetch-Site", "Same-Site"}}, 403},
      {{{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Origin", own}}, 200},
      {{{"Origin", "http://localhost:" + std::to_string(port)}}, 200},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Referer", own + "/login"}}, 200},
      {{}, 200},
  };
  uint64_t before = g_bcrypt_checks;
  auto server = t.state->remote_host.copy()->server;
  for (const Row& row : rows) {
    std::string what;
    for (const auto& [k, v] : row.headers)
      what += k + ": " + v + "; ";
    auto headers = row.headers;
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    uint64_t checks = g_bcrypt_checks;
    HttpReply r = http_call(port, {.method = http::verb::post,
                                   .target = "/login",
                                   .headers = headers,
                                   .body = "password=wrong"});
    EXPECT_EQ(r.status, row.status) << what;
    if (row.status == 403) {
      // A refused post runs no check and shows no wrong-password text.
      EXPECT_EQ(g_bcrypt_checks, checks) << what;
      EXPECT_EQ(r.body.find("Wrong password"), std::string::npos) << what;
    } else {
      EXPECT_NE(r.body.find("Wrong password"), std::string::npos) << what;
      // Seven rows pass, more than the five the limiter allows, so each pass's record is cleared
      // to keep later rows from being locked out.
      server->login_attempts.succeeded("127.0.0.1");
    }
  }
  // Exactly the seven allowed rows ran a check, and the refused rows left no record.
  EXPECT_EQ(g_bcrypt_checks - before, 7u);
  EXPECT_TRUE(server->login_attempts.records().empty());

  // Twenty cross-site posts in a row leave the right password working.
  for (int i = 0; i < 20; ++i)
    http_call(port, {.method = http::verb::post,
                     .target = "/login",
                     .headers = {{"Origin", "https://evil.example"},
                                 {"Content-Type", "application/x-www-form-urlencoded"}},
                     .body = "password=guess"});
  // Twenty refused posts, four times the limit, reserved nothing, so the right password still logs
  // in.
  EXPECT_EQ(login_post(port, kPassword).status, 303);
}

// Behind the tunnel every browser connects from loopback: in tunnelOnly mode an outsider's
// wrong guesses count under the address the tunnel names, so they neither lock the owner out
// nor are forgiven by the owner's login. In the other modes the header is a client's word and
// counts for nothing.
TEST_F(Login, TunnelClientsAreCountedUnderTheAddressTheTunnelNames) {
  // Every post names a client in the tunnel's client-address header, while the real peer stays
  // 127.0.0.1.
  auto post = [](uint16_t port, const std::string& password, const std::string& client) {
    return http_call(port, {.method = http::verb::post,
                            .target = "/login",
                            .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                                        {"CF-Connecting-IP", client}},
                            .body = "password=" + password});
  };
  auto locked_out = [](const HttpReply& r) {
    return r.body.find("Too many attempts. Wait 60 seconds.") != std::string::npos;
  };
  // apart says whether the header's address keys the limiter, which only tunnelOnly mode allows.
  for (auto [mode, apart] : {std::pair{RemoteExposureMode::TunnelOnly, true},
                             std::pair{RemoteExposureMode::LoopbackOnly, false},
                             std::pair{RemoteExposureMode::Lan, false}}) {
    SCOPED_TRACE(to_string(mode));
    set_mode(mode);
    uint16_t port = start();
    for (int i = 0; i < 5; ++i)
      EXPECT_NE(post(port, "guess", "203.0.113.7").body.find("Wrong password"), std::string::npos);
    EXPECT_TRUE(locked_out(post(port, "guess", "203.0.113.7")));
    // In tunnelOnly mode the owner's IPv6 address is keyed by its /64, apart from the outsider's
    // key. In the other modes both share the loopback key, so the owner is locked out too.
    HttpReply owner = post(port, kPassword, "2001:db8:5:6::1");
    EXPECT_EQ(owner.status == 303, apart);
    EXPECT_EQ(locked_out(owner), !apart);
    // The owner's login leaves the outsider's record as it was.
    EXPECT_TRUE(locked_out(post(port, kPassword, "203.0.113.7")));
    if (apart) {
      auto records = t.state->remote_host.copy()->server->login_attempts.records();
      EXPECT_EQ(records.count("203.0.113.7"), 1u);
      // Everything was counted under the header's keys and nothing under the loopback peer.
      EXPECT_EQ(records.count("127.0.0.1"), 0u);
    }
    t.call("stop_remote_host");
  }
}

TEST(LoginClientAddress, Rows) {
  struct Row {
    const char* peer;
    std::optional<std::string_view> header;
    bool tunnel_only;
    const char* key;
  };
  const Row rows[] = {
      {"127.0.0.1", "203.0.113.7", true, "203.0.113.7"},
      {"127.0.0.1", " 203.0.113.7 ", true, "203.0.113.7"},
      {"127.0.0.5", "::ffff:203.0.113.7", true, "203.0.113.7"},
      // One host's /64 is one client.
      {"127.0.0.1", "2001:db8:5:6::1", true, "2001:db8:5:6::/64"},
      {"127.0.0.1", "2001:DB8:5:6:ffff::9", true, "2001:db8:5:6::/64"},
      {"127.0.0.1", "not an address", true, "127.0.0.1"},
      {"127.0.0.1", "203.0.113.7, 10.0.0.1", true, "127.0.0.1"},
      {"127.0.0.1", std::nullopt, true, "127.0.0.1"},
      {"192.168.1.20", "203.0.113.7", true, "192.168.1.20"},
      {"127.0.0.1", "203.0.113.7", false, "127.0.0.1"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(login_client_address(row.peer, row.header, row.tunnel_only), row.key)
        << row.peer << " " << row.header.value_or("(none)") << " " << row.tunnel_only;
}

// With the login lane full, logins are answered at once with 503 and count nothing, while the
// desktop's commands run; once the lane has room, the right password logs in.
TEST_F(Login, ALoginThePasswordLaneCannotTakeIsBusyAndCountsNothing) {
  uint16_t port = start();
  auto server = t.state->remote_host.copy()->server;
  LoginLimiter& limiter = server->login_attempts;
  uint64_t before = g_bcrypt_checks;
  {
    // Occupies every worker and queue slot of the login pool for the block's lifetime.
    PoolGate full(t.runtime.login_pool(), kLoginThreads, kLoginQueue);
    ASSERT_TRUE(full.all_held());
    std::vector<std::future<HttpReply>> guesses;
    for (int i = 0; i < 12; ++i) {
      // Four source addresses send three posts each, and every fourth post carries the right
      // password.
      std::string source = "127.0.0." + std::to_string(10 + i % 4);
      guesses.push_back(std::async(std::launch::async, [port, source, i] {
        return login_post_from(port, i % 4 ? "guess" : kPassword, source);
      }));
    }
    for (auto& g : guesses) {
      // The 20 s bound requires a full lane to answer promptly instead of waiting for room.
      ASSERT_EQ(g.wait_for(20s), std::future_status::ready);
      HttpReply r = g.get();
      EXPECT_EQ(r.status, 503);
      EXPECT_NE(r.body.find(kSignInBusyText), std::string::npos) << r.body;
      EXPECT_EQ(r.header("retry-after"), "1");
      EXPECT_TRUE(r.has("content-security-policy"));
      EXPECT_FALSE(r.has("set-cookie"));
    }
    // Busy answers reserve nothing and run no check, so none of the 12 counts toward a lock-out.
    EXPECT_TRUE(limiter.records().empty());
    EXPECT_EQ(g_bcrypt_checks.load(), before);
    // Desktop commands still run while the login lane is full.
    Answer spawned = t.call("pty_spawn", {{"cwd", home.path().string()}, {"command", ""}});
    EXPECT_TRUE(spawned.is_ok()) << spawned.error;
    EXPECT_TRUE(t.call("get_config").is_ok());
  }
  // Once the gate is released, the right password logs in from an address whose earlier posts were
  // refused as busy.
  EXPECT_EQ(login_post_from(port, kPassword, "127.0.0.10").status, 303);
}

// Many wrong logins from many addresses at once: each is answered, wrong or busy; only the
// checks that ran are counted; the desktop's terminals open meanwhile.
TEST_F(Login, AFloodOfWrongLoginsIsAnsweredAndCountsOnlyTheChecksThatRan) {
  uint16_t port = start();
  constexpr int kAddresses = 64;
  std::vector<std::future<HttpReply>> guesses;
  // 128 posts go out, two per address across 64 addresses. No address can reach the five-failure
  // lock-out, so each answer is either wrong or busy.
  for (int i = 0; i < kAddresses * 2; ++i) {
    std::string source = "127.0.1." + std::to_string(1 + i % kAddresses);
    guesses.push_back(std::async(
        std::launch::async, [port, source] { return login_post_from(port, "guess", source); }));
  }
  // Terminals open while the flood is under way.
  for (int i = 0; i < 3; ++i) {
    Answer spawned = t.call("pty_spawn", {{"cwd", home.path().string()}, {"command", ""}});
    EXPECT_TRUE(spawned.is_ok()) << spawned.error;
  }
  uint32_t wrong = 0;
  for (auto& g : guesses) {
    HttpReply r = g.get();
    if (r.status == 503) {
      EXPECT_NE(r.body.find(kSignInBusyText), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Wrong password"), std::string::npos) << r.body;
    ++wrong;
  }
  uint32_t counted = 0;
  for (auto& [address, record] : t.state->remote_host.copy()->server->login_attempts.records())
    counted += record.count;
  // The limiter's summed counts must equal the number of wrong-password answers, so a busy answer
  // counts nothing.
  EXPECT_EQ(counted, wrong);
}
