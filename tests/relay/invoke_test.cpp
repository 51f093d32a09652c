// A controller's invoke runs through the remote runner on the link's own thread: the link waits
// for each answer anyway, so no thread of another pool is handed the call.
#include "cloud/relay/invoke.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace mirevolt;

TEST(RelayInvoke, RunsOnTheCallingThreadAndPassesTheAnswerOrError) {
  auto state = std::make_shared<AppState>();
  std::thread::id ran_on;
  state->remote_runner = [&](const AppStatePtr&, std::string_view cmd, const json& args,
                             const AppHandlePtr&) -> Result<json> {
    ran_on = std::this_thread::get_id();
    if (cmd == "refused") return failure("Not available in remote mode");
    return json{{"n", args.value("n", 0)}};
  };
  auto app = std::make_shared<AppHandle>();

  auto ok = relay_invoke(state, app, "get_config", json{{"n", 2}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["n"], 2);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  auto refused = relay_invoke(state, app, "refused", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not available in remote mode");
}
