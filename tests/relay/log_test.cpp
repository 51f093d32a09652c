/*
 * Tests the relay log and the status around it. It covers time stamp formatting, the in-memory
 * list of recent lines, and the relay.log file beside the config, which receives every line. It
 * also checks what restart_relay records and leaves unstarted when credentials are missing or a
 * workspace window is open, and the shape of the status command's answer in a fresh app.
 */
#include "relay_fixture.hpp"

#include <sys/stat.h>

using namespace mirevolt;
using namespace mirevolt::testing;

namespace {

class RelayLog : public RelayFixture {};

} // namespace

TEST(RelayLogTimestamp, FloorDivisionAndThreeDigits) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // Milliseconds are floor-divided into seconds. For example, -1 ms floors to second -1 with 999
  // ms left, so it reads "-1.999", not "-0.001". Likewise, -1001 gives second -2 and 999 ms.
  const Case cases[] = {{1000, "1.000"},
                        {5, "0.005"},
                        {-1, "-1.999"},
                        {0, "0.000"},
                        {-1000, "-1.000"},
                        {-1001, "-2.999"},
                        {1'700'000'000'123, "1700000000.123"}};
  for (const auto& c : cases)
    EXPECT_EQ(relay_log_timestamp(c.ms), c.text) << c.ms;
}

TEST_F(RelayLog, KeepsTheLastFiftyLinesAndAppendsEveryOneToTheFile) {
  freeze_clock(1000);
  // Writing 51 lines pushes the first one out of the 50-line memory, while the file keeps all 51.
  for (int i = 1; i <= 51; ++i)
    relay_log(*state_, "line " + std::to_string(i));
  auto lines = recent();
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front(), "[1.000] line 2");
  EXPECT_EQ(lines.back(), "[1.000] line 51");
  EXPECT_EQ(state_->relay_last_event_at.copy(), 1000);

  std::string file = relay_log_file();
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 51);
  EXPECT_EQ(file.substr(0, 16), "[1.000] line 1\n[");
  json status = get_relay_status(*state_);
  EXPECT_EQ(status["recentEvents"].size(), 50u);
  EXPECT_EQ(status["lastEventAt"], 1000);
}

TEST_F(RelayLog, FileIsCreatedWithReadableBitsUnderTheUmask) {
  // Under umask 022 the file comes out 0644, so group and others can read it.
  mode_t old = umask(022);
  relay_log(*state_, "x");
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((config_path().parent_path() / "relay.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RelayLog, AnUnwritableFileIsSkippedSilently) {
  // A directory at the log path makes the file unopenable. The line still lands in memory, and no
  // extra message is logged about the failure.
  std::filesystem::create_directory(config_path().parent_path() / "relay.log");
  relay_log(*state_, "still in memory");
  EXPECT_EQ(messages(), std::vector<std::string>{"still in memory"});
}

TEST_F(RelayLog, RestartWithoutCredentialsLogsOneLineAndStartsNothing) {
  write_link("inst-1", "user@example.com", true); // no key stored
  // Stale status values are set first; the status text afterwards shows restart_relay reset all
  // three.
  state_->relay_connected = true;
  state_->relay_last_error.set("old");
  state_->relay_backoff_seconds.set(20);
  restart_relay(*&state_);
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "Relay loop skipped because cloud credentials are not configured"});
  EXPECT_NE(
      relay_log_file().find("] Relay loop skipped because cloud credentials are not configured\n"),
      std::string::npos);
  EXPECT_FALSE(state_->relay_task.copy().has_value());
  // The 61 characters cover backoffSeconds, connected and lastError, plus the start of the next
  // key.
  EXPECT_EQ(status_text().substr(0, 61),
            R"({"backoffSeconds":null,"connected":false,"lastError":null,"la)");
}

TEST_F(RelayLog, AWorkspaceWindowResetsTheStatusAndLinksNothing) {
  link();
  // Setting MIREVOLT_WORKSPACE makes this a workspace window, which clears the error and starts no
  // relay task.
  ScopedEnv workspace{"MIREVOLT_WORKSPACE", dir_.path().c_str()};
  state_->relay_last_error.set("old");
  restart_relay(state_);
  EXPECT_FALSE(state_->relay_task.copy().has_value());
  EXPECT_FALSE(state_->relay_last_error.copy());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(cloud_->requests_to("/ws/host/").empty());
  EXPECT_TRUE(cloud_->requests_to("/api/device/token").empty());
}

TEST_F(RelayLog, StatusCommandIsDesktopOnly) {
  TestApp t;
  // A fresh app answers with null fields and no recent events.
  Answer a = t.call("get_relay_status");
  ASSERT_TRUE(a.is_ok());
  EXPECT_EQ(
      dump_json(a.value),
      R"({"backoffSeconds":null,"connected":false,"lastError":null,"lastEventAt":null,"recentEvents":[]})");
}
