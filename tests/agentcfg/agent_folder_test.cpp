// "Codex Config" and "Gemini Config": the agent's folder opens with the user's default handler
// for folders, here a recording handler registered in the test's own HOME.
#include "agent_env.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace mirevolt::testing {
namespace {

class AgentFolder : public ::testing::Test {
protected:
  AgentEnv env;
  // With XDG_CONFIG_HOME and XDG_DATA_HOME null, the handler lookup uses the default folders under
  // HOME, which is where SetUp writes the registration.
  ScopedEnv config_home{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv data_home{"XDG_DATA_HOME", nullptr};
  fs::path record = env.base / "opened.txt";

  void SetUp() override {
    // The handler appends its first argument as one line to record; the entries below register it
    // for inode/directory and make it the default.
    fs::path handler =
        AgentEnv::write(env.base / "record-folder.sh",
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
    fs::permissions(handler, fs::perms::owner_all);
    AgentEnv::write(
        env.home / ".local" / "share" / "applications" / "mirevolt-test-folders.desktop",
        "[Desktop Entry]\nType=Application\nName=Folder recorder\nExec=" + handler.string() +
            " %f\nMimeType=inode/directory;\nNoDisplay=true\n");
    AgentEnv::write(env.home / ".config" / "mimeapps.list",
                    "[Default Applications]\ninode/directory=mirevolt-test-folders.desktop\n");
  }

  // Polls up to 100 times at 50 ms intervals for the record to appear, then waits 50 ms more so
  // the handler's line is complete.
  std::string opened() {
    for (int i = 0; i < 100 && !fs::exists(record); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return AgentEnv::read(record);
  }
};

TEST_F(AgentFolder, TheDefaultFolderHandlerReceivesTheAgentsFolder) {
  TestApp app;
  for (const char* agent : {"codex", "gemini"}) {
    fs::remove(record);
    fs::path folder = env.home / (std::string(".") + agent);
    fs::create_directories(folder);
    Answer a = app.call("open_agent_config_dir", {{"agent", agent}});
    ASSERT_TRUE(a.is_ok()) << a.error;
    EXPECT_TRUE(a.value.is_null());
    // The handler must get the exact folder: HOME, a dot and the agent name, with one newline.
    EXPECT_EQ(opened(), folder.string() + "\n") << agent;
  }
}

TEST_F(AgentFolder, MissingFoldersAndUnknownAgentsAreSaid) {
  TestApp app;
  EXPECT_EQ(app.call("open_agent_config_dir", {{"agent", "gemini"}}).error,
            "Configuration folder not found: " + (env.home / ".gemini").string());
  // A name containing a path is refused as unknown, not resolved to a folder.
  EXPECT_EQ(app.call("open_agent_config_dir", {{"agent", "../etc"}}).error,
            "Unknown agent: ../etc");
  EXPECT_FALSE(app.call("open_agent_config_dir").is_ok());
  // Gives a wrongly started handler time to write before checking that none ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record));
}

} // namespace
} // namespace mirevolt::testing
