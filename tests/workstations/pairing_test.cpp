// The relay client against an instance paired with it through the stand-in: the stand-in and
// the instance run in a runner process of their own, since configuration, credential store and
// cloud settings are process-wide.
#include "base/base64.hpp"
#include "relay_client_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/source_tree.hpp"

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// The stand-in runner with its paired instance: lines in on standard input, out on standard
// output; it stops when its input closes.
class Runner {
public:
  Runner() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The pipes were made with O_CLOEXEC, but dup2 gives the new standard descriptors no such
      // flag. So only those survive the exec, and the original pipe ends close in the child.
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      std::string path = mirevolt::testing::binary_dir() + "/tests/cloud_standin_runner";
      execl(path.c_str(), path.c_str(), "--pair", "inst-paired", static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit leaves the state and exit handlers copied from the
      // test process untouched.
      _exit(127);
    }
    // The parent drops the child's ends. Closing to_ then reaches the runner as end of input, and
    // a read on from_ returns zero once the runner exits.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the input first is what makes the runner stop. It then gets up to 200 polls of 25 ms,
  // five seconds in all, before it is killed and reaped.
  ~Runner() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(25ms);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  // The next line that `match` accepts.
  std::optional<json> line(const std::function<bool(const json&)>& match,
                           std::chrono::milliseconds limit = 30s) {
    // Bytes read earlier but not yet split stay in buf_ across calls. Every complete line is
    // parsed, and lines that match does not accept are consumed and dropped.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        // Parsing without exceptions turns a line that is not JSON into a discarded value, which
        // match then sees instead of the call throwing.
        json v = json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (match(v)) return v;
      }
      pollfd p{from_, POLLIN, 0};
      // Polling 100 ms at a time lets the deadline be checked even while the runner is silent.
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      // End of output or a read error ends the wait at once, before the deadline.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return std::nullopt;
  }
  void send(const json& command) {
    std::string text = command.dump() + "\n";
    // Each command is one JSON line, and a short write fails the test.
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  // Bytes received past the last line returned.
  std::string buf_;
};

class Pairing : public RelayClientFixture {
protected:
  void SetUp() override {
    RelayClientFixture::SetUp();
    auto hello = runner_.line([](const json& v) { return v.contains("pairedInstance"); });
    ASSERT_TRUE(hello) << "the runner did not start";
    CloudSettings s = settings_for(*cloud_);
    s.api_base_url = (*hello)["api"];
    s.web_origin = (*hello)["api"];
    s.relay_host = (*hello)["host"];
    s.ca_file = (*hello)["ca"].get<std::string>();
    set_cloud_settings(s);
    instance_ = (*hello)["pairedInstance"];
    // The controller's key, known to the runner's stand-in.
    auto pair = crypto_generate_key_pair();
    ASSERT_TRUE(pair.ok());
    EXPECT_TRUE(store_->put(kControllerKeyEntry, crypto_encode_private_key(pair->secret_key)).ok());
    Status saved = update_config([&](Config& c) {
      c.cloudControllerEnabled = true;
      c.cloudControllerDeviceId = "ctl-1";
    });
    ASSERT_TRUE(saved.ok()) << saved.error();
    runner_.send({{"controllerKey", pair->key_thumbprint}, {"deviceId", "ctl-1"}});
    auto done = runner_.line([](const json& v) { return v.contains("done"); });
    ASSERT_TRUE(done);
    // A done line that carries error means the runner did not accept the pairing.
    EXPECT_FALSE(done->contains("error")) << done->dump();
  }

  // Returns an empty string when the connect fails, so the tests check for that before using the
  // id.
  std::string open_session() {
    Answer a = call("relay_client_connect", {{"instanceId", instance_}});
    EXPECT_TRUE(a.is_ok()) << a.error;
    return a.is_ok() ? a.value["sessionId"].get<std::string>() : std::string();
  }
  std::string spawn(const std::string& session, const std::string& command) {
    // pty_spawn goes through relay_client_invoke to the paired instance, and its result is the
    // terminal id.
    auto f = invoke(session, "pty_spawn", {{"cwd", ""}, {"command", command}});
    Answer a = get(f);
    EXPECT_TRUE(a.is_ok()) << a.error;
    return a.is_ok() ? a.value.get<std::string>() : std::string();
  }
  void listen(const std::string& session, const std::string& event) {
    Answer a = call("relay_client_listen", {{"sessionId", session}, {"event", event}});
    EXPECT_TRUE(a.is_ok()) << a.error;
    EXPECT_EQ(a.value, nullptr);
  }
  // The decoded output seen so far and whether the exit came. The host streams the two on
  // forwarders of their own, so their order between each other is the host's matter.
  std::pair<std::string, bool> stream(const std::string& session, const std::string& term) {
    // Rescans every recorded event on each call, which lets eventually poll it; a chunk that is
    // not valid base64 adds nothing.
    std::string out;
    bool exited = false;
    for (auto& e : events_->events()) {
      if (e.name == prefix(session) + "pty-data-" + term)
        out += base64_decode(e.payload.get<std::string>()).value_or("");
      if (e.name == prefix(session) + "pty-exit-" + term) {
        EXPECT_EQ(e.payload, nullptr);
        exited = true;
      }
    }
    return {out, exited};
  }

  // As a member, the runner process starts when the fixture is built, before SetUp reads its first
  // line, and is stopped only after TearDown.
  Runner runner_;
  std::string instance_;
};

// A full round trip through the paired instance. The welcome reports the host online, and the
// spawned command's output and exit come back as events. A disconnect then reaches the runner as
// the client leaving.
TEST_F(Pairing, ARemoteTerminalsOutputAndExitComeBack) {
  std::string s = open_session();
  ASSERT_FALSE(s.empty());
  ASSERT_TRUE(events_->wait_for(prefix(s) + "welcome"));
  EXPECT_EQ(events_->named(prefix(s) + "welcome")[0].payload, (json{{"hostOnline", true}}));
  std::string term = spawn(s, "printf hi; exit 3");
  ASSERT_FALSE(term.empty());
  listen(s, "pty-data-" + term);
  listen(s, "pty-exit-" + term);
  // The exit is awaited first and the output checked after it, because the two streams are not
  // ordered against each other.
  ASSERT_TRUE(eventually([&] { return stream(s, term).second; }));
  EXPECT_TRUE(eventually([&] { return stream(s, term).first.find("hi") != std::string::npos; }));

  EXPECT_TRUE(call("relay_client_disconnect", {{"sessionId", s}}).is_ok());
  ASSERT_TRUE(runner_.line([](const json& v) { return v.contains("clientLeft"); }));
}

TEST_F(Pairing, ATerminalThatEndedBeforeTheListenStillGivesItsExit) {
  std::string s = open_session();
  ASSERT_FALSE(s.empty());
  std::string term = spawn(s, "printf bye; exit 0");
  ASSERT_FALSE(term.empty());
  // Long past the end of the command.
  std::this_thread::sleep_for(1500ms);
  // Listening only after the command has ended must still yield its output and its exit.
  listen(s, "pty-data-" + term);
  listen(s, "pty-exit-" + term);
  // The exit gets a longer 10 s wait here.
  ASSERT_TRUE(eventually([&] { return stream(s, term).second; }, 10s));
  EXPECT_TRUE(eventually([&] { return stream(s, term).first.find("bye") != std::string::npos; }));
}

} // namespace
