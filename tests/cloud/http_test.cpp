/*
 * Tests cloud URL building and the HTTPS sender against the local test server that CloudFixture
 * runs. The URL test is table-driven and needs no server. The Http fixture sends each request
 * through http_send with settings pointed at that server. The tests then check which requests
 * reached it, how many connections it saw and what came back: header validation, an unaltered
 * request path, unfollowed redirects, refusal of plain http, the body size cap, and aborting a
 * transfer that is in progress.
 */
#include "cloud/cloud_url.hpp"
#include "cloud/http.hpp"
#include "cloud_fixture.hpp"

using namespace mirevolt;
using namespace mirevolt::testing;

// Each identifier must become exactly one path segment. Reserved characters and '%' itself are
// percent-encoded, so "a%2Fb" becomes "a%252Fb" and is not passed through as an encoded slash.
// Non-ASCII bytes are encoded one by one. "." and ".." are refused, while "..." is an ordinary
// segment.
TEST(CloudUrl, IdentifiersFillOneSegment) {
  struct Case {
    std::string id;
    // nullopt marks an identifier that build_cloud_url must reject, echoing the identifier in its
    // error.
    std::optional<std::string> encoded;
  };
  const Case cases[] = {
      {"abc-1._~", "abc-1._~"},     {"a/b", "a%2Fb"}, {"a%2Fb", "a%252Fb"}, {"\xC3\xBC", "%C3%BC"},
      {"a b?c#d", "a%20b%3Fc%23d"}, {"...", "..."},   {".", std::nullopt},  {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = build_cloud_url("https://h", "/api/instances/{}/heartbeat", {c.id});
    if (c.encoded) {
      ASSERT_TRUE(url.ok()) << c.id;
      EXPECT_EQ(*url, "https://h/api/instances/" + *c.encoded + "/heartbeat");
    } else {
      ASSERT_FALSE(url.ok());
      EXPECT_EQ(url.error(), "Invalid identifier: " + c.id);
    }
  }
}

namespace {
class Http : public CloudFixture {
protected:
  // task stays null unless a test needs to abort the transfer.
  Result<HttpResponse> send(HttpRequest r, const TaskControl* task = nullptr) {
    return http_send(r, settings_for(*cloud_), task);
  }
};
} // namespace

// Each bad value holds a CR, LF, DEL, NUL or a byte above ASCII, and every one is rejected before
// a socket opens. The connection count after the loop proves that. A tab and a space inside a
// value are still accepted.
TEST_F(Http, HeaderValuesOutsideVisibleAsciiFailBeforeSending) {
  for (std::string bad : {std::string("a\r\nX: y"), std::string("a\n"), std::string("a\x7f"),
                          std::string("a\0b", 3), std::string("caf\xC3\xA9")}) {
    auto r =
        send(cloud_request_with_dpop({.method = "POST", .url = cloud_->base_url() + "/x"}, bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid value for header \"DPoP\"");
  }
  EXPECT_EQ(cloud_->connections(), 0u);
  auto tab = send({.url = cloud_->base_url() + "/x", .headers = {{"X-Ok", "a\tb c"}}});
  ASSERT_TRUE(tab.ok()) << tab.error();
}

// The target "/a/../b" must reach the server unnormalised. The 302 is handed back as an ordinary
// response: exactly one recorded request shows /elsewhere was never fetched.
TEST_F(Http, PathSentAsIsAndRedirectsNotFollowed) {
  cloud_->route("GET", "/a/../b", [](const RecordedRequest&, const RouteParams&) {
    Reply r = Reply::json(302, "");
    r.headers.emplace_back("Location", "/elsewhere");
    return r;
  });
  auto r = send({.url = cloud_->base_url() + "/a/../b"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);
  ASSERT_EQ(cloud_->requests().size(), 1u);
  EXPECT_EQ(cloud_->requests()[0].target, "/a/../b");
  EXPECT_EQ(cloud_->sni_names(), std::vector<std::string>{"localhost"});
}

// A plain http URL to the live port fails without any connection attempt.
TEST_F(Http, OnlyHttps) {
  auto r = send({.url = "http://localhost:" + std::to_string(cloud_->port()) + "/x"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(cloud_->connections(), 0u);
}

// The cap is inclusive: a body of exactly kMaxCloudBody bytes succeeds, and one byte more fails
// the whole send.
TEST_F(Http, BodyOverEightMebibytesIsATransportFailure) {
  cloud_->route("GET", "/big", [](const RecordedRequest&, const RouteParams&) {
    return Reply::json(200, std::string(kMaxCloudBody + 1, 'x'));
  });
  cloud_->route("GET", "/fits", [](const RecordedRequest&, const RouteParams&) {
    return Reply::json(200, std::string(kMaxCloudBody, 'x'));
  });
  EXPECT_FALSE(send({.url = cloud_->base_url() + "/big"}).ok());
  auto fits = send({.url = cloud_->base_url() + "/fits"});
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->body.size(), kMaxCloudBody);
}

// The server never answers /slow. A second thread aborts the control once the request has arrived,
// and the send must fail well inside 5 s instead of hanging. join runs before control leaves
// scope.
TEST_F(Http, AbortEndsATransfer) {
  Reply stall;
  stall.action = Reply::Action::NoAnswer;
  cloud_->script("GET", "/slow", stall);
  auto control = std::make_shared<TaskControl>();
  std::thread aborter([&] {
    cloud_->wait_requests("/slow", 1);
    control->abort();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = send({.url = cloud_->base_url() + "/slow"}, control.get());
  aborter.join();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
