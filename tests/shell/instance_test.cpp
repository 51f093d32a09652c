/*
 * Tests the single-instance machinery: a key built from the executable path and the workspace, a
 * lock file that one process at a time can hold, and a Unix socket through which a second launch
 * asks the running one to show its window. instance_paths turns a directory and a key into the
 * lock and socket paths that the other calls take. A forked child plays the second launch, because
 * the lock is tested across processes.
 */
#include "shell/instance.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace mirevolt::shell;
using mirevolt::testing::TempDir;
using namespace std::chrono_literals;

// The key is 16 characters, the same for the same inputs, and it changes with either the
// executable path or the workspace, an empty workspace included.
TEST(Instance, KeyNamesExecutableAndWorkspace) {
  std::string main = instance_key("/opt/mirevolt/mirevolt", "");
  EXPECT_EQ(main.size(), 16u);
  EXPECT_EQ(main, instance_key("/opt/mirevolt/mirevolt", ""));
  EXPECT_NE(main, instance_key("/opt/mirevolt/mirevolt", "/home/u/project"));
  EXPECT_NE(main, instance_key("/other/mirevolt", ""));
  EXPECT_NE(instance_key("/opt/mirevolt/mirevolt", "/a"),
            instance_key("/opt/mirevolt/mirevolt", "/b"));
  // The two parts cannot run into each other.
  EXPECT_NE(instance_key("/a/b", "c"), instance_key("/a/", "bc"));
}

TEST(Instance, ASecondLockFailsUntilTheFirstIsReleased) {
  TempDir dir;
  auto paths = instance_paths(dir.path(), instance_key("/x", ""));
  auto first = InstanceLock::take(paths.lock);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  // Another process, as a second launch is.
  pid_t child = fork();
  // The child exits 0 only when take succeeded but holds no lock, that is, it found the lock
  // taken; _exit leaves without running the copied test's exit handlers.
  if (child == 0) {
    auto second = InstanceLock::take(paths.lock);
    _exit(second && !second->has_value() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process took the lock";
  (*first)->release();
  auto again = InstanceLock::take(paths.lock);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(Instance, ASecondLaunchAsksTheFirstToShowItsWindow) {
  TempDir dir;
  auto paths = instance_paths(dir.path(), "k");
  std::filesystem::create_directories(paths.socket.parent_path());
  // A stale socket file of an instance that died is replaced.
  dir.write("mirevolt/instance-k.sock", "stale");
  // The stale file written above must be replaced rather than make listening fail, and the socket
  // must keep every group and other permission bit off.
  auto listener = listen_instance_socket(paths.socket);
  ASSERT_TRUE(listener) << listener.error();
  struct stat st {};
  ASSERT_EQ(stat(paths.socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may connect";

  bool shown = false;
  // accept blocks until ask_to_show connects; the same 2 s bound on the read keeps a missing
  // request from hanging the test.
  std::thread first([&] {
    int connection = accept(*listener, nullptr, nullptr);
    shown = read_show_request(connection, 2s);
    close(connection);
  });
  EXPECT_TRUE(ask_to_show(paths.socket, 2s));
  first.join();
  EXPECT_TRUE(shown);

  // Something else on the socket is not a request to show.
  std::thread other([&] {
    int connection = accept(*listener, nullptr, nullptr);
    shown = read_show_request(connection, 2s);
    close(connection);
  });
  // A plain client writes a different line, which read_show_request must not take as a request.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, paths.socket.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd, "quit\n", 5), 5);
  close(fd);
  other.join();
  EXPECT_FALSE(shown);
  close(*listener);
}

TEST(Instance, NobodyListeningIsNoAnswer) {
  TempDir dir;
  auto paths = instance_paths(dir.path(), "gone");
  // With no listener at the path, asking returns false.
  EXPECT_FALSE(ask_to_show(paths.socket, 200ms));
}
