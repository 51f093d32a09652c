#include "relay_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

// A loopback port with nothing listening on it.
uint16_t closed_port() {
  // Binding to port 0 on loopback lets the kernel pick a free port. The port is read back and the
  // socket closed, so connections to it are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class RelayBackoff : public RelayFixture {
protected:
  // Lets the loop run `attempts` waits, recording the reported back-off before each wait.
  std::vector<std::optional<uint64_t>> run_waits(size_t attempts) {
    std::vector<std::optional<uint64_t>> reported;
    for (size_t i = 1; i <= attempts; ++i) {
      EXPECT_TRUE(sleeper_.wait_for(i)) << status_text();
      // The value is read while the loop sits in wait i, so it is what the status shows during
      // that wait.
      reported.push_back(state_->relay_backoff_seconds.copy());
      EXPECT_FALSE(state_->relay_connected.load());
      // The last wait is left held, so the caller can inspect the state while the loop is parked.
      if (i < attempts) sleeper_.release();
    }
    return reported;
  }
  size_t beats() { return cloud_->requests_to("/api/instances/").size(); }
};

} // namespace

TEST_F(RelayBackoff, RelayDownDoublesUpToSixtyAndReportsThePreviousWait) {
  // Each connection to the closed port fails. The waits start at 10 and double: 10, 20, 40, then
  // capped at 60. During each wait the reported value is one step behind, starting at 5.
  tweak([](CloudSettings& s) { s.relay_host = "localhost:" + std::to_string(closed_port()); });
  link();
  restart_relay(state_);
  auto reported = run_waits(6);
  EXPECT_EQ(sleeper_.waits(), (std::vector<int64_t>{10, 20, 40, 60, 60, 60}));
  EXPECT_EQ(reported, (std::vector<std::optional<uint64_t>>{5, 10, 20, 40, 60, 60}));
  // One beat from the restart, then one per failed attempt.
  EXPECT_TRUE(cloud_->wait_requests("/api/instances/", 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(beats(), 7u);
  auto m = messages();
  EXPECT_EQ(m.front().rfind("Starting relay loop for wss://localhost:", 0), 0u) << m.front();
  // "/ws/host/inst-1" is 15 characters, so this compares the URL's ending.
  EXPECT_EQ(m.front().substr(m.front().size() - 15), "/ws/host/inst-1");
  EXPECT_EQ(m[1].rfind("Relay connection failed: ", 0), 0u);
  EXPECT_EQ(m[2], "Relay marked disconnected; next retry in 10s");
  EXPECT_EQ(m.back(), "Relay marked disconnected; next retry in 60s");
}

TEST_F(RelayBackoff, ALinkThatStayedUpLongDoesNotResetTheBackoff) {
  // Three scripted 503 upgrades cause waits of 10, 20 and 40, and the fourth attempt links. The
  // clock is frozen, so only the hour added before each drop moves time.
  freeze_clock(1'800'000'000'000);
  link();
  for (int i = 0; i < 3; ++i)
    cloud_->script("GET", CloudStandIn::kHostLinkRoute, Reply::json(503, "{}"));
  restart_relay(state_);
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(sleeper_.wait_for(i));
    sleeper_.release();
  }
  auto connected = [&] { return state_->relay_connected.load(); };
  auto first = cloud_->wait_host_link(1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually(connected));
  // Up for an hour, then dropped: the wait goes on doubling from where it stood.
  now_ms_ += 3'600'000;
  first->drop();
  ASSERT_TRUE(sleeper_.wait_for(4));
  // After the long-lived link drops, the fourth wait is 60 and the status shows 40, carrying on
  // from the earlier failures.
  EXPECT_EQ(state_->relay_backoff_seconds.copy(), 40u);
  sleeper_.release();
  auto second = cloud_->wait_host_link(2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually(connected));
  now_ms_ += 3'600'000;
  second->drop();
  ASSERT_TRUE(sleeper_.wait_for(5));
  EXPECT_EQ(sleeper_.waits(), (std::vector<int64_t>{10, 20, 40, 60, 60}));
  EXPECT_EQ(state_->relay_backoff_seconds.copy(), 60u);
  EXPECT_TRUE(logged("Relay marked disconnected; next retry in 60s"));
  // Only a new loop starts from the first wait again.
  sleeper_.release();
  ASSERT_TRUE(cloud_->wait_host_link(3));
  ASSERT_TRUE(eventually(connected));
  // restart_relay starts a new loop, whose first wait after a drop is 10 again, with 5 reported.
  restart_relay(state_);
  auto fourth = cloud_->wait_host_link(4);
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(eventually(connected));
  fourth->drop();
  ASSERT_TRUE(sleeper_.wait_for(6));
  EXPECT_EQ(sleeper_.waits().back(), 10);
  EXPECT_EQ(state_->relay_backoff_seconds.copy(), 5u);
}

TEST_F(RelayBackoff, TokenFailuresWaitTheReportedValue) {
  link();
  // A key the cloud does not know: every refresh fails until it is registered.
  auto unknown = crypto_generate_key_pair();
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(store_->put(kInstanceKeyEntry, crypto_encode_private_key(unknown->secret_key)).ok());
  restart_relay(state_);
  auto reported = run_waits(3);
  EXPECT_EQ(sleeper_.waits(), (std::vector<int64_t>{5, 10, 20}));
  EXPECT_EQ(reported, (std::vector<std::optional<uint64_t>>{5, 10, 20}));
  const std::string failed = R"(Relay bearer refresh failed: Access token refresh failed (401 )"
                             R"(Unauthorized): {"error":"check failed: unknown key"})";
  EXPECT_EQ(state_->relay_last_error.copy(), failed);
  EXPECT_TRUE(logged(failed + "; retrying in 20s"));
  // The fourth attempt gets its token and links.
  cloud_->register_key(unknown->key_thumbprint, "inst-1");
  sleeper_.release();
  ASSERT_TRUE(cloud_->wait_host_link(1));
  EXPECT_TRUE(eventually([&] {
    return state_->relay_connected.load() && !state_->relay_backoff_seconds.copy() &&
           !state_->relay_last_error.copy();
  }));
}

TEST_F(RelayBackoff, RefusedUpgradeIsAFailedConnection) {
  link();
  // A 503 on the upgrade counts as a connection failure, so its first wait is 10 rather than the 5
  // used for token failures.
  cloud_->script("GET", CloudStandIn::kHostLinkRoute, Reply::json(503, "{}"));
  restart_relay(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  EXPECT_EQ(state_->relay_last_error.copy(), "HTTP error: 503 Service Unavailable");
  EXPECT_EQ(sleeper_.waits(), std::vector<int64_t>{10});
  sleeper_.release();
  ASSERT_TRUE(cloud_->wait_host_link(1));
}

TEST_F(RelayBackoff, AStalledUpgradeTimesOut) {
  tweak([](CloudSettings& s) { s.relay_connect_timeout = std::chrono::milliseconds(500); });
  link();
  Reply silent;
  // NoAnswer leaves the upgrade unanswered, so only the 500 ms connect timeout ends the attempt.
  silent.action = Reply::Action::NoAnswer;
  cloud_->script("GET", CloudStandIn::kHostLinkRoute, silent);
  restart_relay(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  EXPECT_EQ(state_->relay_last_error.copy(), "Connection timed out");
  sleeper_.release();
  ASSERT_TRUE(cloud_->wait_host_link(1));
}

namespace {

// Repeats the certificate test for each ServerCert value listed below.
class RelayCertificates : public RelayBackoff, public ::testing::WithParamInterface<ServerCert> {};

} // namespace

TEST_P(RelayCertificates, AnUntrustedRelayFailsBeforeTheUpgrade) {
  std::string relay = cloud_->add_listener(GetParam());
  tweak([&](CloudSettings& s) { s.relay_host = relay; });
  link();
  restart_relay(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  // The TLS handshake fails, so no upgrade request reaches the listener.
  EXPECT_TRUE(cloud_->requests_to("/ws/host/").empty());
  auto error = state_->relay_last_error.copy();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("certificate verify failed"), std::string::npos) << *error;
}

INSTANTIATE_TEST_SUITE_P(WrongNameAndUnknownCa, RelayCertificates,
                         ::testing::Values(ServerCert::OtherName, ServerCert::UnknownCa));

TEST_F(RelayBackoff, ARefusedTokenIsDroppedAndAFreshOneLinks) {
  link();
  // A 401 on the upgrade clears the cached device token. The retry therefore fetches a new one,
  // and the two upgrades carry different Authorization headers, the second matching the link's
  // token.
  cloud_->script("GET", CloudStandIn::kHostLinkRoute, Reply::refuse(401, "scripted"));
  restart_relay(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  EXPECT_EQ(state_->relay_last_error.copy(), "HTTP error: 401 Unauthorized");
  EXPECT_FALSE(state_->device_token.copy()) << "the refused token stays cached";
  EXPECT_EQ(sleeper_.waits(), std::vector<int64_t>{10});
  sleeper_.release();
  auto l = cloud_->wait_host_link(1);
  ASSERT_TRUE(l);
  auto upgrades = cloud_->requests_to("/ws/host/");
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_NE(upgrades[0].header("Authorization"), upgrades[1].header("Authorization"));
  EXPECT_EQ(*upgrades[1].header("Authorization"), "Bearer " + l->token());
}

TEST_F(RelayBackoff, TheUpgradeCarriesTheBoundProofAndTheRelayHost) {
  auto l = start_link();
  ASSERT_TRUE(l);
  auto req = cloud_->requests_to("/ws/host/").at(0);
  EXPECT_EQ(req.target, "/ws/host/inst-1");
  EXPECT_EQ(req.header("Host"), cloud_->host());
  EXPECT_EQ(req.sni, "localhost");
  // Exactly one DPoP header is sent, and SNI uses the host name without the port.
  EXPECT_EQ(req.header_count("DPoP"), 1u);
  EXPECT_EQ(l->url(), "wss://" + cloud_->host() + "/ws/host/inst-1");
  EXPECT_TRUE(logged("Relay connected"));
  // Only the prefix is compared, because the timestamp in lastEventAt continues past it.
  EXPECT_EQ(status_text().rfind(
                R"({"backoffSeconds":null,"connected":true,"lastError":null,"lastEventAt":1)", 0),
            0u);
}

TEST_F(RelayBackoff, AnIdentifierThatIsNotASegmentFailsEachAttempt) {
  // ".." cannot be a path segment, so each attempt fails before any request is sent.
  link("..");
  restart_relay(state_);
  ASSERT_TRUE(sleeper_.wait_for(1));
  EXPECT_EQ(state_->relay_last_error.copy(), "Invalid identifier: ..");
  EXPECT_TRUE(cloud_->requests_to("/ws/host").empty());
}

TEST_F(RelayBackoff, AnInstanceIdIsEncodedIntoOneSegment) {
  // The "/" is percent-encoded to %2F, so the id stays one segment, and the link reports it
  // decoded as "a/b".
  link("a/b");
  restart_relay(state_);
  auto l = cloud_->wait_host_link(1);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->instance_id(), "a/b");
  EXPECT_EQ(cloud_->requests_to("/ws/host/").at(0).target, "/ws/host/a%2Fb");
}
