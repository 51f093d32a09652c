#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

using namespace mirevolt::shell;
using namespace std::chrono_literals;

TEST(PageRecovery, AFewReloadsAMinuteThenNone) {
  ReloadBudget budget;
  auto t0 = ReloadBudget::Clock::time_point{} + 1000s;
  EXPECT_TRUE(budget.allow(t0));
  EXPECT_TRUE(budget.allow(t0 + 1s));
  EXPECT_TRUE(budget.allow(t0 + 2s));
  EXPECT_FALSE(budget.allow(t0 + 3s));
  EXPECT_FALSE(budget.allow(t0 + 59s));
  // A minute after the first, one more may go.
  EXPECT_TRUE(budget.allow(t0 + 60s));
  EXPECT_FALSE(budget.allow(t0 + 60s));
  // Asked for by the user, the count starts over.
  budget.reset();
  EXPECT_TRUE(budget.allow(t0 + 61s));
  EXPECT_EQ(page_stopped_text(3),
            "The window's page stopped working 4 times within a minute and was not reloaded "
            "again. Your terminals and agents are still running.");
}
