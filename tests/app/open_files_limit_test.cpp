#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace mirevolt;

// Start-up lifts the soft open-files limit to the hard one, so the remote host's connections
// cannot take the descriptors that terminals and configuration saves need.
TEST(Startup, OpenFilesLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64)
    GTEST_SKIP() << "hard limit too low to lower";
  rlimit lowered{64, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  uint64_t now = raise_open_files_limit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(after.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now, saved.rlim_max == RLIM_INFINITY ? UINT64_MAX : saved.rlim_max);
}
