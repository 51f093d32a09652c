#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mirevolt;
using mirevolt::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// What happens to the next temporary while its writer stalls before locking it.
enum class Sweep {
  None,
  Done,    // another writer's sweep found it old and unlocked and removed it
  Holding, // a sweep has locked it and removed it, and still holds it for a moment
};
std::atomic<Sweep> g_sweep_next_temporary{Sweep::None};

int real_flock(int fd, int op) {
  return static_cast<int>(syscall(SYS_flock, fd, op));
}

// Stands in for a writer stalled past the stale age between creating its temporary and
// locking it, with a sweep of another writer in that gap.
void sweep_while_stalled(int fd, Sweep how) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return;
  std::filesystem::path tmp(std::string(buf, static_cast<size_t>(n)));
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec aged[2] = {{now.tv_sec - 10, 0}, {now.tv_sec - 10, 0}};
  futimens(fd, aged);
  if (how == Sweep::Done) {
    std::string name = tmp.filename().string(); // ".{target}.tmp-{16 digits}"
    std::string target = name.substr(1, name.size() - 1 - 5 - 16);
    int dirfd = open(tmp.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    remove_stale_temporaries_at(dirfd, target);
    close(dirfd);
    return;
  }
  std::atomic<bool> locked{false};
  std::thread([tmp, &locked] {
    int sweeper = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    real_flock(sweeper, LOCK_EX);
    unlink(tmp.c_str());
    locked = true;
    std::this_thread::sleep_for(200ms);
    close(sweeper);
  }).detach();
  while (!locked)
    std::this_thread::sleep_for(1ms);
}

} // namespace

// Every flock of this program goes through here; a test arms it for one temporary.
extern "C" int flock(int fd, int op) {
  if (Sweep how = g_sweep_next_temporary.exchange(Sweep::None); how != Sweep::None)
    sweep_while_stalled(fd, how);
  return real_flock(fd, op);
}

TEST(AtomicWrite, KilledWriterLeavesOldOrNewNeverTorn) {
  TempDir dir;
  auto target = dir / "data.json";
  const std::string a(200000, 'a'), b(200000, 'b');
  ASSERT_TRUE(write_file_atomic(target, a).ok());
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i)
        (void)write_file_atomic(target, i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string now = TempDir::read(target);
    ASSERT_TRUE(now == a || now == b) << "torn file of " << now.size() << " bytes";
  }
}

TEST(AtomicWrite, KeepsSymlinkAndModeAndUsesModeForNewFiles) {
  TempDir dir;
  auto real = dir.write("real.txt", "old");
  chmod(real.c_str(), 0640);
  auto link = dir / "link.txt";
  std::filesystem::create_symlink("real.txt", link);
  ASSERT_TRUE(write_file_atomic(link, "new").ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(TempDir::read(real), "new");
  struct stat st;
  stat(real.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto secret = dir / "secret.json";
  ASSERT_TRUE(write_file_atomic(secret, "{}", {.new_file_mode = 0600}).ok());
  stat(secret.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(write_file_atomic(dir / "missing-dir" / "x", "y").error(), "No such file or directory");
}

// A writer that stalls between creating its temporary and locking it can lose the temporary to
// another writer's sweep of stale ones; it notices once it holds the lock and writes anyway.
TEST(AtomicWrite, AWriterWhoseTemporaryIsSweptBeforeItLocksStillWrites) {
  for (Sweep how : {Sweep::Done, Sweep::Holding}) {
    TempDir dir;
    auto target = dir / "data.json";
    for (const char* content : {"first", "second"}) {
      g_sweep_next_temporary = how;
      Status written = write_file_atomic(target, content);
      EXPECT_EQ(g_sweep_next_temporary.load(), Sweep::None) << "the writer took no lock";
      ASSERT_TRUE(written.ok()) << static_cast<int>(how) << ": " << written.error();
      EXPECT_EQ(TempDir::read(target), content);
    }
    std::this_thread::sleep_for(250ms); // the holding sweep lets go
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"data.json"});
  }
}

TEST(ReadFile, RefusesFifoAndOversizedFiles) {
  TempDir dir;
  auto fifo = dir / "pipe.jsonl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_file(fifo);
  EXPECT_EQ(r.error(), "not a regular file"); // returns at once, no hang
  auto big = dir.write("big", std::string(1000, 'x'));
  EXPECT_EQ(read_file(big, 999).error(), "file is larger than 999 bytes");
  EXPECT_EQ(*read_file(big, 1000), std::string(1000, 'x'));
}

TEST(Process, CapturesBothStreamsWithoutDeadlock) {
  auto r = run_process(
      {.argv = {"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 3"}});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2000000u);
  EXPECT_EQ(r.exit_code, 3);
}

TEST(Process, TimeoutKillsTheWholeGroupAndReaps) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_process({.argv = {"sh", "-c", "sleep 30 & sleep 30; wait"}, .timeout = 200ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1); // no child left behind
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, StdinIsNullDescriptorsClosedAndEnvApplied) {
  int leaky = open("/dev/null", O_RDONLY); // without close-on-exec on purpose
  ASSERT_GE(leaky, 3);
  auto r = run_process({.argv = {"sh", "-c", "cat; printf '|%s|%s' \"$FOO\" \"${GONE-unset}\""},
                        .cwd = "/",
                        .env = {{"FOO", "bar"}, {"GONE", std::nullopt}}});
  EXPECT_EQ(r.out, "|bar|unset");
  // ls lists its own descriptors: the three standard ones and the directory it reads. A leaked
  // descriptor would take 3 and push the directory to 4.
  auto fds = run_process({.argv = {"ls", "/proc/self/fd"}});
  close(leaky);
  EXPECT_EQ(fds.out, "0\n1\n2\n3\n");
  auto missing = run_process({.argv = {"definitely-not-a-program-xyz"}});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.spawn_error, "No such file or directory");
}

TEST(Process, VariablesWithheldFromChildrenReachNoChild) {
  setenv("MIREVOLT_TEST_WITHHELD", "engine", 1);
  setenv("MIREVOLT_TEST_KEPT", "kept", 1);
  withhold_from_children({"MIREVOLT_TEST_WITHHELD"});
  auto r = run_process(
      {.argv = {"sh", "-c",
                "printf '%s|%s' \"${MIREVOLT_TEST_WITHHELD-unset}\" \"$MIREVOLT_TEST_KEPT\""}});
  // A change a caller asks for still applies.
  auto asked = build_environment({{"MIREVOLT_TEST_WITHHELD", "asked"}});
  withhold_from_children({});
  unsetenv("MIREVOLT_TEST_WITHHELD");
  unsetenv("MIREVOLT_TEST_KEPT");
  EXPECT_EQ(r.out, "unset|kept");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "MIREVOLT_TEST_WITHHELD=asked"), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "MIREVOLT_TEST_WITHHELD=engine"), 0);
}

TEST(Paths, ComponentWiseContainmentAndUtf8) {
  EXPECT_TRUE(path_is_within("/home/u/ws/a/b", "/home/u/ws"));
  EXPECT_TRUE(path_is_within("/home/u/ws", "/home/u/ws/"));
  EXPECT_FALSE(path_is_within("/home/u/ws2/a", "/home/u/ws"));
  EXPECT_FALSE(path_is_within("/home/u", "/home/u/ws"));
  EXPECT_EQ(utf8_lossy("ok\xff\xc3\xa9"), "ok\xEF\xBF\xBD\xC3\xA9");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80")); // surrogate
}
