/*
 * Runs the remote host's HTTP routes end to end against a server the fixture starts on a port
 * range chosen per process. Each test calls start(), which sets the password when none is
 * configured, then sends requests through the http_get, http_call and login_post helpers and
 * checks status, headers and body. Static files are compared byte for byte with their embedded
 * copies. Guarded pages and the API are checked with and without a session cookie, and Host
 * checks, size limits and cookie parsing are walked as tables of rows. Configuration is changed
 * with configure() before start() in the tests that need it.
 */
#include "embed/embedded_files.hpp"
#include "remote/remote_fixture.hpp"
#include "remote/static_files.hpp"

#include <gtest/gtest.h>

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

// No server is running until a test calls start() itself, so tests such as HostAllowList and
// CookieRows can change the configuration before starting.
class Routes : public RemoteHostTest {};

// Successful static files and the index page carry all four of these headers; the 404s, the login
// redirects, the 401 and the JSON terminal list carry none of them.
constexpr const char* kSecurityHeaders[] = {"content-security-policy", "x-content-type-options",
                                            "referrer-policy", "x-frame-options"};

// The four headers must be all present or all absent, and `what` only labels failures. When they
// are present, each must have its fixed value, and the policy must equal whatever
// remote_content_security_policy() returns, so the test follows that function rather than a copied
// string.
void expect_security_headers(const HttpReply& r, bool present, const std::string& what) {
  for (const char* h : kSecurityHeaders)
    EXPECT_EQ(r.has(h), present) << what << ": " << h;
  if (present) {
    EXPECT_EQ(r.header("content-security-policy"), remote_content_security_policy()) << what;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
  }
}

} // namespace

// Each row maps a request path to the embedded file it must return and to its content type. A
// query string is ignored (main.js?v=1), and /assets/ serves the two lib/ files listed under it.
TEST_F(Routes, StaticFilesAreTheEmbeddedBytesWithTheirTypesAndHeaders) {
  uint16_t port = start();
  struct Row {
    const char* path;
    const char* file;
    const char* mime;
  };
  const Row rows[] = {
      {"/styles.css", "styles.css", "text/css; charset=utf-8"},
      {"/main.js", "main.js", "text/javascript; charset=utf-8"},
      {"/main.js?v=1", "main.js", "text/javascript; charset=utf-8"},
      {"/lib/xterm.mjs", "lib/xterm.mjs", "text/javascript; charset=utf-8"},
      {"/lib/xterm.css", "lib/xterm.css", "text/css; charset=utf-8"},
      {"/lib/addon-search.mjs", "lib/addon-search.mjs", "text/javascript; charset=utf-8"},
      {"/lib/addon-web-links.mjs", "lib/addon-web-links.mjs", "text/javascript; charset=utf-8"},
      {"/assets/xterm.css", "lib/xterm.css", "text/css; charset=utf-8"},
      {"/assets/addon-fit.mjs", "lib/addon-fit.mjs", "text/javascript; charset=utf-8"},
      {"/app/init.js", "app/init.js", "text/javascript; charset=utf-8"},
      {"/shared/state.js", "shared/state.js", "text/javascript; charset=utf-8"},
      {"/features/terminals/grid.js", "features/terminals/grid.js",
       "text/javascript; charset=utf-8"},
      {"/ui/components.js", "ui/components.js", "text/javascript; charset=utf-8"},
      {"/bridge/bridge.js", "bridge/bridge.js", "text/javascript; charset=utf-8"},
      {"/icons/icon-32.png", "icons/icon-32.png", "image/png"},
  };
  for (const auto& row : rows) {
    HttpReply r = http_get(port, row.path);
    EXPECT_EQ(r.status, 200) << row.path;
    EXPECT_EQ(r.header("content-type"), row.mime) << row.path;
    // The expected bytes come from the same embedded table the server reads, so a changed file
    // does not fail the test but a path routed to the wrong file does.
    auto file = find_embedded_file(row.file);
    ASSERT_TRUE(file) << row.file;
    EXPECT_TRUE(r.body == file->bytes) << row.path;
    expect_security_headers(r, true, row.path);
  }
}

// The page a remote browser loads imports its modules, the bundle's chunks among them.
TEST_F(Routes, EveryScriptOfThePageIsServed) {
  uint16_t port = start();
  size_t served = 0;
  for (auto path : embedded_file_paths()) {
    // Files under lib/ are skipped, so this covers the page's own scripts; lib/ paths are checked
    // by name in the test above.
    if (!path.ends_with(".js") || path.starts_with("lib/")) continue;
    std::string url = "/" + std::string(path);
    HttpReply r = http_get(port, url);
    EXPECT_EQ(r.status, 200) << url;
    EXPECT_TRUE(r.body == find_embedded_file(path)->bytes) << url;
    ++served;
  }
  // Fails on an empty embedded listing, where the loop would otherwise pass without checking
  // anything.
  EXPECT_GT(served, 0u);
}

TEST_F(Routes, UnknownAndTraversingPathsAre404WithoutHeaders) {
  uint16_t port = start();
  // Each path is unknown, climbs out of a directory with .. (plain or percent-encoded), doubles a
  // slash, names a directory, or names an embedded file such as index.html that is only served
  // through /. All must answer 404 with an empty body and no security headers.
  for (const char* path :
       {"/lib/xterm.js", "/assets/addon-search.mjs", "/assets/addon-web-links.mjs",
        "/lib/../main.js", "/lib/%2e%2e/main.js", "/app/../../etc/passwd", "/login/",
        "/app/missing.js", "/app//init.js", "//main.js", "/index.html", "/nothing", "/lib/",
        "/features/", "/icons/", "/icons/icon-64.png", "/icons/../main.js", "/chunks/",
        "/chunks/missing.js", "/chunks/../main.js"}) {
    HttpReply r = http_get(port, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
    expect_security_headers(r, false, path);
  }
}

TEST_F(Routes, KnownPathWithAnotherMethodIs405Empty) {
  uint16_t port = start();
  // A path that exists answers 405 with an empty body to other verbs. An unknown path stays 404
  // whatever the verb, and /login, which takes POST, answers PUT with 405.
  for (auto verb : {http::verb::post, http::verb::put, http::verb::delete_}) {
    HttpReply r = http_call(port, {.method = verb, .target = "/main.js"});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(http_call(port, {.method = http::verb::post, .target = "/nope"}).status, 404);
  EXPECT_EQ(http_call(port, {.method = http::verb::put, .target = "/login"}).status, 405);
}

TEST_F(Routes, GuardedRoutesWithoutSession) {
  uint16_t port = start();
  // Without a cookie, both page routes redirect to /login with 302, while the API answers a bare
  // 401; neither reply carries the security headers.
  for (const char* path : {"/", "/remote"}) {
    HttpReply r = http_get(port, path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.header("location"), "/login");
    EXPECT_EQ(r.body, "");
    expect_security_headers(r, false, path);
  }
  HttpReply api = http_get(port, "/api/terminals");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, "");
  expect_security_headers(api, false, "/api/terminals");
}

TEST_F(Routes, IndexCarriesTheBootstrapBeforeTheModule) {
  uint16_t port = start();
  std::string cookie = login(port);
  HttpReply r = http_get(port, "/", {{"Cookie", cookie}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  expect_security_headers(r, true, "/");
  // The served page is the embedded index.html with one classic script tag inserted immediately
  // before the module tag. The expectation is rebuilt from the embedded file by replacing the
  // module tag with that pair.
  const std::string tag = R"(<script type="module" src="main.js"></script>)";
  EXPECT_NE(r.body.find("<script src=\"remote-proxy.js\"></script>\n" + tag), std::string::npos);
  auto index = find_embedded_file("index.html");
  ASSERT_TRUE(index);
  std::string expected(index->bytes);
  expected.replace(expected.find(tag), tag.size(),
                   "<script src=\"remote-proxy.js\"></script>\n" + tag);
  EXPECT_EQ(r.body, expected);
}

TEST_F(Routes, TerminalListInDeclaredKeyOrder) {
  uint16_t port = start();
  std::string cookie = login(port);
  std::string id = spawn("sleep 30");
  HttpReply r = http_get(port, "/api/terminals", {{"Cookie", cookie}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  expect_security_headers(r, false, "/api/terminals");
  // parse_ordered_json keeps keys in document order, so the comparisons below check the order the
  // server wrote them in, not just that the keys are present.
  auto body = parse_ordered_json(r.body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body->items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "terminals"}));
  // The host field is the machine's name joined to the listening port, for example name:20010 when
  // the server listens on port 20010.
  EXPECT_EQ((*body)["host"], remote_host_name() + ":" + std::to_string(port));
  ASSERT_EQ((*body)["terminals"].size(), 1u);
  std::vector<std::string> tkeys;
  for (auto& [k, v] : (*body)["terminals"][0].items())
    tkeys.push_back(k);
  EXPECT_EQ(tkeys, (std::vector<std::string>{"id", "name", "cwd", "command", "createdAt"}));
  EXPECT_EQ((*body)["terminals"][0]["id"], id);
}

TEST_F(Routes, HostAllowList) {
  // Listing an origin in the configuration also lets its host name through the Host check.
  configure([](Config& c) { c.remoteAllowedOrigins = {"https://proxy.example.org"}; });
  uint16_t port = start();
  std::string p = std::to_string(port);
  struct Row {
    std::string host;
    int status;
  };
  // Loopback names pass with the server's port or with no port, and localhost in any letter case.
  // Rejected are another port, a longer port that only begins with the right one (the port with a
  // 0 appended), an empty Host, a name that merely starts with localhost, other addresses, and a
  // tunnel host while no tunnel runs.
  const Row rows[] = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"LocalHost:" + p, 200},
      {"localhost", 200},
      {"127.0.0.1", 200},
      {"proxy.example.org", 200},
      {"evil.example", 403},
      {"localhost:1", 403},
      {"127.0.0.1:" + p + "0", 403},
      {"", 403},
      {"localhost.evil:" + p, 403},
      {"10.0.0.1:" + p, 403},
      {"example.trycloudflare.com", 403},
  };
  for (const auto& row : rows) {
    HttpReply r = http_call(port, {.target = "/main.js", .host = row.host});
    EXPECT_EQ(r.status, row.status) << row.host;
    // Refusals carry a short plain-text body, unlike the empty 404s.
    if (row.status == 403) {
      EXPECT_EQ(r.body, "Host not allowed");
    }
  }
  // A wrong Host is answered before anything else: no login happens.
  HttpReply r = login_post(port, kPassword, "evil.example");
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(r.has("set-cookie"));
}

TEST_F(Routes, TunnelHostIsAllowedOnlyWhileTheTunnelRuns) {
  uint16_t port = start();
  // A TunnelHandle with only its url set is enough for the Host check, which takes the host from
  // that URL.
  auto tunnel = std::make_shared<TunnelHandle>();
  tunnel->url = "https://quiet-fox.trycloudflare.com";
  EXPECT_EQ(http_call(port, {.target = "/main.js", .host = "quiet-fox.trycloudflare.com"}).status,
            403);
  t.state->tunnel.set(tunnel);
  // While the handle is published, the tunnel host passes bare or with 443, the default port for
  // its https URL, but not with any other port.
  for (const char* host : {"quiet-fox.trycloudflare.com", "quiet-fox.trycloudflare.com:443"})
    EXPECT_EQ(http_call(port, {.target = "/main.js", .host = host}).status, 200) << host;
  EXPECT_EQ(
      http_call(port, {.target = "/main.js", .host = "quiet-fox.trycloudflare.com:8080"}).status,
      403);
  // Logging in through the tunnel marks the cookie Secure, in any mode.
  HttpReply r = login_post(port, kPassword, "quiet-fox.trycloudflare.com");
  EXPECT_EQ(r.status, 303);
  EXPECT_NE(r.header("set-cookie").find("; Secure"), std::string::npos);
  // Cleared here because TearDown stops the host and resets the settings but leaves the tunnel
  // slot alone.
  t.state->tunnel.set(nullptr);
}

TEST_F(Routes, OversizedHeaderAndBodyAreRefused) {
  uint16_t port = start();
  // 17000 bytes in one header is refused with 431, and a form body of about 70000 bytes with 413.
  HttpReply big_header = http_get(port, "/main.js", {{"X-Filler", std::string(17000, 'a')}});
  EXPECT_EQ(big_header.status, 431);
  HttpReply big_body =
      http_call(port, {.method = http::verb::post,
                       .target = "/login",
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = "password=" + std::string(70000, 'a')});
  EXPECT_EQ(big_body.status, 413);
  // Reads the running server's session table to confirm that neither refused request created a
  // session.
  EXPECT_EQ(t.state->remote_host.copy()->server->sessions.size(), 0u);
}

TEST_F(Routes, CookieRows) {
  // A one-hour expiry keeps the good cookie valid for every row.
  configure([](Config& c) { c.remoteSessionExpiry = 3600; });
  uint16_t port = start();
  std::string good = login(port);
  ASSERT_FALSE(good.empty());
  // The token is everything after the first '=' of name=token.
  std::string token = good.substr(good.find('=') + 1);
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Only the first Cookie header is read. The session name must match exactly, including case, and
  // the token must match in full. A bad session cookie ahead of a good one does not hide it, but a
  // non-ASCII byte anywhere in the header makes the whole header fail.
  const Row rows[] = {
      {"none", {}, 401},
      {"good", {{"Cookie", good}}, 200},
      {"other first", {{"Cookie", "theme=dark; " + good}}, 200},
      {"bad then good", {{"Cookie", "mirevolt_session=nope; " + good}}, 200},
      {"good only in a second header", {{"Cookie", "theme=dark"}, {"Cookie", good}}, 401},
      {"non-ASCII", {{"Cookie", "x=\xc3\xa9; " + good}}, 401},
      {"name case", {{"Cookie", "Mirevolt_Session=" + token}}, 401},
      {"token with a prefix", {{"Cookie", "mirevolt_session=x" + token}}, 401},
  };
  for (const auto& row : rows)
    EXPECT_EQ(http_get(port, "/api/terminals", row.headers).status, row.status) << row.what;
}

TEST_F(Routes, ExpiredSessionAndSessionFromBeforeARestart) {
  // An expiry of 0 still lets the login answer 303, but the cookie comes with Max-Age=0 and the
  // session is already over, so / redirects.
  configure([](Config& c) { c.remoteSessionExpiry = 0; });
  uint16_t port = start();
  HttpReply r = login_post(port, kPassword);
  ASSERT_EQ(r.status, 303);
  EXPECT_NE(r.header("set-cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(http_get(port, "/", {{"Cookie", session_cookie_of(r)}}).status, 302);

  configure([](Config& c) { c.remoteSessionExpiry = 3600; });
  t.call("stop_remote_host");
  port = start();
  std::string cookie = login(port);
  EXPECT_EQ(http_get(port, "/api/terminals", {{"Cookie", cookie}}).status, 200);
  t.call("stop_remote_host");
  port = start();
  // The cookie that worked in the previous run gets 401 after a stop and start, so sessions do not
  // carry across restarts.
  EXPECT_EQ(http_get(port, "/api/terminals", {{"Cookie", cookie}}).status, 401);
}
