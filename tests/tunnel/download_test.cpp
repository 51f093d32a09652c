/*
 * Exercises the tunnel program download. Each test serves program bytes from a local UpdateServer,
 * points HOME at a temporary directory and PATH at the system directories, then checks what
 * download_cloudflared leaves in the install directory. Success needs the served bytes to match
 * the release's SHA-256. Wrong bytes, transport failures, a missing curl, no data directory, an
 * unusable digest or a machine mismatch must leave no extra files and keep any older program.
 * Several tests also call the command through TestApp, swapping the process-wide release setting
 * and restoring it right after the call.
 */
#include "base/process.hpp"
#include "remote/tunnel.hpp"
#include "remote/tunnel_download.hpp"
#include "shell/update_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace mirevolt;
using namespace mirevolt::testing;
using namespace std::chrono_literals;

namespace {

// The served program. Its hash, from sha256_hex, is the digest release() pins, so only these exact
// bytes pass verification.
const std::string kProgram = "#!/bin/sh\necho 'cloudflared version 2025.2.1 (built test)'\n";
// Path appended to base_url, the same layout cloudflared_download_url is checked to build for the
// pinned release.
const std::string kReleasePath = "/cloudflare/cloudflared/releases/download/2025.2.1/"
                                 "cloudflared-linux-amd64";

// Lowercase hex: each of the 32 digest bytes becomes two characters through %02x, giving 64
// characters. b holds the two digits and the terminator.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out;
  char b[3];
  for (unsigned char c : md) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Sorted so comparisons do not depend on directory order. A missing directory yields an empty
// list, because the error_code overload leaves the iterator at its end.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Members are built in declaration order, so home exists before home_env reads its path. PATH
// holds only system directories, and XDG_DATA_HOME is cleared, so the data directory comes from
// HOME.
class Download : public ::testing::Test {
protected:
  TempDir home;
  UpdateServer server;
  // curl and the shell from the system; never a cloudflared of its own.
  TempDir bin;
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  ScopedEnv home_env{"HOME", home.path().c_str()};
  ScopedEnv xdg{"XDG_DATA_HOME", nullptr};

  // prefix goes after the server base, so each test can route a different answer to the same
  // release path.
  CloudflaredRelease release(const std::string& prefix = "") const {
    return {.version = "2025.2.1",
            .asset = "cloudflared-linux-amd64",
            .base_url = server.base() + prefix,
            .sha256 = sha256_hex(kProgram)};
  }
  UserDirs dirs() const { return {.home = home.path()}; }
  std::filesystem::path install_dir() const { return home / ".local/share/mirevolt"; }
  std::filesystem::path installed() const { return install_dir() / "cloudflared"; }

  void serve_program(const std::string& prefix = "") {
    server.route(prefix + kReleasePath, http_reply(200, kProgram));
  }
  void expect_installed() {
    EXPECT_EQ(TempDir::read(installed()), kProgram);
    struct stat st {};
    ASSERT_EQ(stat(installed().c_str(), &st), 0);
    // Only the permission bits are compared, so the file must be exactly 0755, with no setuid,
    // setgid or sticky bit.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A single name also proves that no temporary .download file was left behind.
    EXPECT_EQ(names_in(install_dir()), std::vector<std::string>{"cloudflared"});
  }
};

} // namespace

TEST_F(Download, InstallsTheVerifiedProgramWhereTheFinderLooks) {
  serve_program();
  // If a program of that name already starts from PATH, the finder check below would not show the
  // downloaded copy is found.
  ASSERT_FALSE(run_process({.argv = {"cloudflared", "--version"}}).started)
      << "a cloudflared on the system's search path hides the downloaded one";
  auto done = download_cloudflared(release(), dirs());
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  expect_installed();
  EXPECT_EQ(tunnel_find_cloudflared(), installed().string());
}

TEST_F(Download, FollowsARedirect) {
  serve_program("/objects");
  server.route(
      "/moved" + kReleasePath,
      http_reply(302, "", "Location: " + server.base() + "/objects" + kReleasePath + "\r\n"));
  auto done = download_cloudflared(release("/moved"), dirs());
  ASSERT_TRUE(done) << done.error();
  expect_installed();
}

TEST_F(Download, BadAnswersLeaveNothingAndKeepTheOlderProgram) {
  const std::string wrong = "#!/bin/sh\necho not the pinned program\n";
  const std::string not_found_page =
      "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>\n";
  server.route("/wrong" + kReleasePath, http_reply(200, wrong));
  server.route("/nothing-here" + kReleasePath,
               http_reply(404, not_found_page, "Content-Type: text/html\r\n"));
  struct Row {
    std::string prefix;
    std::string served;
  };
  // Both rows serve bytes other than kProgram, one as a 404 page, so each must fail on the digest
  // with an error quoting both hashes. The older file must be left as it was.
  for (const Row& row : {Row{"/wrong", wrong}, Row{"/nothing-here", not_found_page}}) {
    SCOPED_TRACE(row.prefix);
    // Each row rewrites the older program and its mode, so the second row does not depend on the
    // first.
    home.write(".local/share/mirevolt/cloudflared", "older program");
    std::filesystem::permissions(installed(), std::filesystem::perms(0755));
    auto done = download_cloudflared(release(row.prefix), dirs());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Checksum mismatch: expected " + sha256_hex(kProgram) + ", got " +
                                sha256_hex(row.served));
    EXPECT_EQ(TempDir::read(installed()), "older program");
    EXPECT_EQ(names_in(install_dir()), std::vector<std::string>{"cloudflared"});
  }
}

TEST_F(Download, TransportFailuresAreDownloadFailed) {
  // A port where nothing listens: bound, then closed.
  uint16_t closed_port = 0;
  {
    // Binding port 0 takes a free port, and closing the acceptor at the block's end leaves a port
    // where connections are refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // Headers that promise a body which never comes.
  server.route("/stall" + kReleasePath, {http_reply(200, "", "", 64u << 20).raw, true});
  // Short limits let both failures end quickly; the timing check below allows up to 15 s.
  DownloadLimits short_limits{.connect_timeout = 5s,
                              .max_time = 20s,
                              .speed_limit = 1024,
                              .speed_time = 2s,
                              .runner_margin = 5s};
  struct Row {
    std::string name;
    CloudflaredRelease release;
  };
  CloudflaredRelease refused = release();
  refused.base_url = "http://127.0.0.1:" + std::to_string(closed_port);
  for (const Row& row : {Row{"refused", refused}, Row{"stalled", release("/stall")}}) {
    SCOPED_TRACE(row.name);
    auto t0 = std::chrono::steady_clock::now();
    auto done = download_cloudflared(row.release, dirs(), short_limits);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Download failed");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_TRUE(names_in(install_dir()).empty());
  }
}

TEST_F(Download, WithoutCurlTheSystemsText) {
  serve_program();
  // PATH now holds only an empty directory, so curl cannot start. The error is the system's text
  // for a missing file, and no request reaches the server.
  ScopedEnv empty_path("PATH", bin.path().c_str());
  auto done = download_cloudflared(release(), dirs());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "No such file or directory");
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_TRUE(names_in(install_dir()).empty());
}

TEST_F(Download, LeftoverIsDeletedAndAnOlderProgramReplaced) {
  serve_program();
  // A leftover .download from an earlier try must be removed, and the older program replaced by
  // the verified one.
  home.write(".local/share/mirevolt/cloudflared.download", "half of an earlier try");
  home.write(".local/share/mirevolt/cloudflared", "older program");
  auto done = download_cloudflared(release(), dirs());
  ASSERT_TRUE(done) << done.error();
  expect_installed();

  // A failed try deletes it as well.
  home.write(".local/share/mirevolt/cloudflared.download", "half of an earlier try");
  // /wrong is not routed in this test, so this download fails. It must still remove the new
  // leftover, and the program from the first call must survive, as expect_installed's single-name
  // check shows.
  EXPECT_FALSE(download_cloudflared(release("/wrong"), dirs()));
  expect_installed();
}

TEST_F(Download, UserDataDirectoryTable) {
  struct Row {
    std::optional<std::string> xdg;
    bool with_home;
    std::optional<std::filesystem::path> expected;
  };
  TempDir data;
  // An absolute XDG_DATA_HOME wins, with or without HOME. A relative or empty one is ignored in
  // favour of HOME/.local/share. Without HOME and without a usable XDG value, there is no
  // directory at all.
  const Row rows[] = {
      {std::nullopt, true, home / ".local/share"}, {data.path().string(), true, data.path()},
      {data.path().string(), false, data.path()},  {"relative/data", true, home / ".local/share"},
      {"", true, home / ".local/share"},           {"relative/data", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  for (const Row& row : rows) {
    UserDirs d{.xdg_data_home = row.xdg, .home = row.with_home ? home.path() : ""};
    EXPECT_EQ(user_data_dir(d), row.expected) << row.xdg.value_or("(unset)") << row.with_home;
  }

  serve_program();
  // With only XDG_DATA_HOME set, the program goes into its mirevolt subdirectory.
  auto done = download_cloudflared(release(), {.xdg_data_home = data.path().string()});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(TempDir::read(data / "mirevolt/cloudflared"), kProgram);

  // With no directories at all, the download fails before any request, so the server has still
  // seen only the request from the call above.
  auto none = download_cloudflared(release(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No app data dir");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Download, WithoutAVerifiedDigestNothingIsRequested) {
  serve_program();
  // Empty, short, 64 uppercase and 63-character digests are each refused before any request is
  // made or any directory created.
  for (const std::string& digest :
       {std::string(), std::string("ABC"), std::string(64, 'A'), std::string(63, 'a')}) {
    CloudflaredRelease r = release();
    r.sha256 = digest;
    auto done = download_cloudflared(r, dirs());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), kNoVerifiedDigestText);
  }
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(install_dir()));
}

// The publisher's SHA-256 of cloudflared-linux-amd64 2025.2.1, as that release prints it about
// itself at start.
constexpr const char* kPublishersDigest =
    "afdfadd1ef552e66bffc35246fe30a9bd578356d2d386de95585ccfc432472b8";

// Both pinned_cloudflared_release and the current setting must carry the published digest, along
// with the expected asset, machine and URL.
TEST_F(Download, TheBuildsReleaseIsPinnedWithThePublishersDigest) {
  CloudflaredRelease pinned = pinned_cloudflared_release();
  EXPECT_EQ(pinned.version, "2025.2.1");
  EXPECT_EQ(pinned.asset, "cloudflared-linux-amd64");
  EXPECT_EQ(pinned.machine, "x86_64");
  EXPECT_EQ(pinned.base_url, "https://github.com");
  EXPECT_EQ(cloudflared_download_url(pinned),
            "https://github.com/cloudflare/cloudflared/releases/download/2025.2.1/"
            "cloudflared-linux-amd64");
  EXPECT_EQ(pinned.sha256, kPublishersDigest);
  EXPECT_EQ(cloudflared_release_setting().sha256, kPublishersDigest);
}

// The command as shipped, its host moved to a loopback server: the download runs and is checked
// against the pinned digest (a stand-in's bytes can never match it, so nothing is installed).
TEST_F(Download, TheShippedCommandDownloadsAndChecksThePinnedDigest) {
  if (this_machine() != "x86_64") GTEST_SKIP() << "the pinned asset is for x86_64";
  serve_program();
  TestApp app;
  CloudflaredRelease saved = cloudflared_release_setting();
  // Only base_url changes and the pinned digest stays, so the served bytes reach verification and
  // must fail it, leaving nothing installed.
  cloudflared_release_setting().base_url = server.base();
  Answer a = app.call("download_cloudflared");
  cloudflared_release_setting() = saved;
  EXPECT_EQ(a.error, std::string("Checksum mismatch: expected ") + kPublishersDigest + ", got " +
                         sha256_hex(kProgram));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(installed()));
}

// An empty release machine accepts any machine. Otherwise the two must be equal, and a refusal
// names both.
TEST_F(Download, AnotherMachineIsToldItsArchitecture) {
  struct Row {
    std::string release_machine, machine;
    bool refused;
  };
  const Row rows[] = {
      {"x86_64", "x86_64", false}, {"x86_64", "aarch64", true}, {"x86_64", "armv7l", true},
      {"x86_64", "i686", true},    {"", "aarch64", false},      {"aarch64", "aarch64", false},
  };
  for (const Row& row : rows) {
    CloudflaredRelease r = release();
    r.machine = row.release_machine;
    Status fits = check_tunnel_machine(r, row.machine);
    EXPECT_EQ(!fits.ok(), row.refused) << row.machine;
    if (!fits) {
      EXPECT_NE(fits.error().find("this machine is " + row.machine), std::string::npos)
          << fits.error();
      EXPECT_NE(fits.error().find("built for " + row.release_machine), std::string::npos);
    }
  }

  // The command on a machine the asset is not for: the error names this machine, and nothing is
  // requested or created.
  serve_program();
  TestApp app;
  CloudflaredRelease saved = cloudflared_release_setting();
  cloudflared_release_setting() = release();
  // Always a machine other than this one, so the command must refuse before requesting or creating
  // anything.
  cloudflared_release_setting().machine = this_machine() == "aarch64" ? "x86_64" : "aarch64";
  Answer a = app.call("download_cloudflared");
  cloudflared_release_setting() = saved;
  EXPECT_NE(a.error.find("this machine is " + this_machine()), std::string::npos) << a.error;
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(install_dir()));
}

// The /slow route serves 200000 wrong bytes, with extra route options, while the plain route
// serves kProgram. Both downloads run at once into the same directory, and in each of two rounds
// only the verified bytes may end up installed.
TEST_F(Download, ParallelDownloadsNeverInstallTheWrongBytes) {
  serve_program();
  const std::string wrong(200000, 'x');
  server.route("/slow" + kReleasePath, {http_reply(200, wrong).raw, false, 150ms});
  for (int round = 0; round < 2; ++round) {
    std::error_code ec;
    std::filesystem::remove_all(install_dir(), ec);
    Result<bool> slow_wrong = false, good = false;
    std::thread a([&] { slow_wrong = download_cloudflared(release("/slow"), dirs()); });
    std::thread b([&] { good = download_cloudflared(release(), dirs()); });
    a.join();
    b.join();
    EXPECT_FALSE(slow_wrong);
    ASSERT_TRUE(good) << good.error();
    expect_installed();
  }
}

// The command reads cloudflared_release_setting, so pointing it at release() makes it install
// kProgram and answer true.
TEST_F(Download, TheCommandUsesTheReleaseSetting) {
  serve_program();
  TestApp app;
  CloudflaredRelease saved = cloudflared_release_setting();
  cloudflared_release_setting() = release();
  Answer a = app.call("download_cloudflared");
  cloudflared_release_setting() = saved;
  ASSERT_TRUE(a.is_ok()) << a.error;
  EXPECT_EQ(a.value, true);
  expect_installed();
}
