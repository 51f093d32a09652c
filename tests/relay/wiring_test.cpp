/*
 * Checks how the cloud link is wired into the app's lifecycle: the start step, exit cleanup, and
 * setup in a workspace window. Each test watches the fixture's cloud server and the task slots on
 * the shared state.
 */
#include "app/lifecycle.hpp"
#include "cloud/start.hpp"
#include "relay_fixture.hpp"

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

class RelayWiring : public RelayFixture {};

} // namespace

TEST_F(RelayWiring, TheStartStepStartsTheHeartbeatAndThenTheRelay) {
  link();
  start_cloud_link(state_);
  // One request under /api/instances/ is awaited before the host link, matching the order the test
  // name states.
  EXPECT_TRUE(cloud_->wait_requests("/api/instances/", 1));
  auto l = cloud_->wait_host_link(1);
  ASSERT_TRUE(l);
  EXPECT_TRUE(state_->heartbeat_task.copy().has_value());
  EXPECT_TRUE(state_->relay_task.copy().has_value());
}

TEST_F(RelayWiring, ExitCleanUpAbortsTheRelayAndClosesItsSocket) {
  auto l = start_link();
  ASSERT_TRUE(l);
  run_exit_cleanup(*state_, ExitHooks{.kill_terminals = kill_all_terminals});
  EXPECT_FALSE(state_->relay_task.copy().has_value());
  EXPECT_TRUE(l->wait_closed(std::chrono::seconds(1)));
  // The 200 ms pause gives any reconnect time to happen before the host links are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cloud_->host_links().size(), 1u) << "an aborted loop does not reconnect";
}

TEST_F(RelayWiring, AWorkspaceWindowsStartStepLinksNothing) {
  link();
  ScopedEnv workspace{"MIREVOLT_WORKSPACE", dir_.path().c_str()};
  SetupSteps steps{.cloud_credentials_configured = [](AppState&) { return true; },
                   .start_cloud = [this](AppState&) { start_cloud_link(state_); }};
  EXPECT_TRUE(run_setup(*state_, app_, steps).ok());
  // A direct call, outside run_setup, must also start nothing while MIREVOLT_WORKSPACE is set.
  start_cloud_link(state_); // even when called directly
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(cloud_->requests().empty());
  EXPECT_FALSE(state_->relay_task.copy().has_value());
}
