/*
 * Tests WssClient against the fixture's cloud server. Several clients share the process runtime,
 * each running its posted handlers one at a time, and frames still travel both ways. A destroyed
 * client neither calls its notify callback again nor leaves a queued send without an outcome. The
 * open helper scripts the host-link route to accept the upgrade and returns both ends of the link.
 */
#include "cloud/cloud_fixture.hpp"
#include "cloud/wss_client.hpp"
#include "support/relay_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

class WssClientTest : public CloudFixture {
protected:
  // A client on a link the stand-in accepts without checking credentials.
  std::pair<std::shared_ptr<WssClient>, std::shared_ptr<RelayLink>> open() {
    // The promise is shared so the on_link callback still has a live target if it runs after open
    // has given up.
    auto accepted = std::make_shared<std::promise<std::shared_ptr<RelayLink>>>();
    Reply accept;
    accept.status = 101;
    // Status 101 makes the route accept the WebSocket upgrade, and on_link hands the server's end
    // of the link to the test.
    accept.on_link = [accepted](const std::shared_ptr<RelayLink>& l) { accepted->set_value(l); };
    cloud_->script("GET", CloudStandIn::kHostLinkRoute, accept);
    WssOptions options;
    options.host = cloud_->host();
    options.target = "/ws/host/inst-1";
    options.headers = {{"Authorization", "Bearer t"}};
    options.ca_file = cloud_->ca_file().string();
    WssConnect connected = WssClient::connect(options);
    EXPECT_TRUE(connected.client) << connected.error;
    auto link = accepted->get_future();
    // After 10 s without a link, the client comes back paired with a null link, which callers
    // reject.
    if (link.wait_for(10s) != std::future_status::ready) return {connected.client, nullptr};
    return {connected.client, link.get()};
  }
};

} // namespace

TEST_F(WssClientTest, ClientsRunOnTheProgramRuntimeOneHandlerAtATime) {
  std::vector<std::shared_ptr<WssClient>> clients;
  std::vector<std::shared_ptr<RelayLink>> links;
  for (int i = 0; i < 4; ++i) {
    auto [client, link] = open();
    ASSERT_TRUE(client && link);
    clients.push_back(client);
    links.push_back(link);
  }
  auto& io = process_runtime().io();
  for (auto& client : clients) {
    // The counters are fresh for each client; inside counts handlers running at the same moment,
    // so any value above 1 marks an overlap.
    std::atomic<int> ran{0}, on_runtime{0}, inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 50; ++i)
      client->post([&] {
        if (++inside > 1) overlapped = true;
        // This shows the handler ran on a thread that is running the shared process io_context.
        if (io.get_executor().running_in_this_thread()) ++on_runtime;
        std::this_thread::sleep_for(50us);
        --inside;
        ++ran;
      });
    // post returns before the handlers run, so the test polls until all 50 have finished.
    ASSERT_TRUE(eventually([&] { return ran == 50; }));
    EXPECT_EQ(on_runtime, 50);
    EXPECT_FALSE(overlapped);
  }
  // Frames still flow both ways on the shared runtime.
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->send("to-" + std::to_string(i)));
    EXPECT_EQ(links[i]->next_frame(), "to-" + std::to_string(i));
    links[i]->send_text("from-" + std::to_string(i));
    std::optional<WssIncoming> in;
    ASSERT_TRUE(eventually([&] { return (in = clients[i]->take()).has_value(); }));
    EXPECT_EQ(in->text, "from-" + std::to_string(i));
  }
}

TEST_F(WssClientTest, NothingIsCalledBackOnceTheClientIsGone) {
  auto [client, link] = open();
  ASSERT_TRUE(client && link);
  std::atomic<bool> gone{false}, late{false};
  std::atomic<int> heard{0};
  // The 1 ms sleep keeps notifications arriving while the client is being destroyed below.
  client->set_notify([&] {
    if (gone) late = true;
    ++heard;
    std::this_thread::sleep_for(1ms);
  });
  std::thread sender([link = link] {
    for (int i = 0; i < 300; ++i)
      link->send_text("frame " + std::to_string(i));
  });
  ASSERT_TRUE(eventually([&] { return heard > 3; }));
  // Its last sends fail instead of hanging, and the reader is not woken again.
  std::promise<Status> sent;
  // The send is queued just before the reset, so its completion must still be delivered with some
  // status.
  client->send_async("last", [&](Status outcome) { sent.set_value(std::move(outcome)); });
  client.reset();
  gone = true;
  sender.join();
  auto outcome = sent.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  // The extra wait lets any late notification set late before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(late);
}
