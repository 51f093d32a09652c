/*
 * Tests the updater from its parts to a full run: semantic version order, request header checks,
 * option resolution, manifest parsing, minisign parsing and verification, installs against a
 * loopback UpdateServer with artifacts signed by UpdateSigner, and relaunching the program. The
 * UpdateInstall fixture writes a target program with mode 0755 and records its inode. Its install
 * helper runs check with a channel header and then download_and_install, collecting the progress
 * events. After any failed install, expect_untouched requires the same bytes, mode and inode, and
 * no other file in the directory.
 */
#include "base/base64.hpp"
#include "base/process.hpp"
#include "shell/minisign.hpp"
#include "shell/relaunch.hpp"
#include "shell/semver.hpp"
#include "shell/updater.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "update_server.hpp"
#include "update_signer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace mirevolt;
using namespace mirevolt::shell;
using mirevolt::testing::CannedReply;
using mirevolt::testing::http_reply;
using mirevolt::testing::make_test_certificate;
using mirevolt::testing::ScopedEnv;
using mirevolt::testing::TempDir;
using mirevolt::testing::UpdateServer;
using mirevolt::testing::UpdateSigner;

namespace {

TEST(SemVer, OrderTable) {
  struct {
    const char *a, *b;
    int order;
  } cases[] = {
      {"0.4.3", "0.4.3", 0},
      {"0.4.4", "0.4.3", 1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"2.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare_semver(*a, *b);
    // Reducing the result to -1, 0 or 1 lets compare_semver return any magnitude.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  // Refused forms include missing fields, leading zeros, an empty or zero-led pre-release, an
  // empty build part, a "v" prefix, a fourth field and non-numeric fields.
  for (const char* bad :
       {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.3.4", "1.2.x", "1.2.3+"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Header names must be non-empty and contain no space or colon, and values may contain no CR, LF
// or NUL, so a value can't add a header of its own.
TEST(UpdateHeaders, Table) {
  struct {
    Headers headers;
    bool ok;
  } cases[] = {
      {{{"X-Update-Channel", "alpha"}}, true},
      {{}, true},
      {{{"Bad Name", "x"}}, false},
      {{{"X-A:", "x"}}, false},
      {{{"", "x"}}, false},
      {{{"X-A", "a\r\nInjected: 1"}}, false},
      {{{"X-A", "a\nb"}}, false},
      {{{"X-A", std::string("a\0b", 3)}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_request_headers(c.headers).ok(), c.ok)
        << (c.headers.empty() ? "" : c.headers[0].first);
  auto from = headers_from_options({{"headers", {{"X-Update-Channel", "alpha"}}}});
  ASSERT_TRUE(from.ok()) << from.error();
  EXPECT_EQ(*from, (Headers{{"X-Update-Channel", "alpha"}}));
  // A header whose value is not a string makes the whole option fail.
  EXPECT_FALSE(headers_from_options({{"headers", {{"X", 1}}}}).ok());
}

TEST(UpdateOptions, EnvironmentReplacesTheEndpointOnlyInEndToEndMode) {
  // ScopedEnv sets these variables only for the scope of this test.
  ScopedEnv e("MIREVOLT_UPDATE_ENDPOINT", "http://127.0.0.1:9/u");
  ScopedEnv k("MIREVOLT_UPDATE_PUBKEY", "abc");
  UpdaterSettings none;
  // With the last argument false the environment is ignored and both settings stay empty. With
  // true the endpoint gets the target, arch and version template appended, and the key is taken as
  // given.
  auto plain = resolve_updater_options(none, "0.4.3", "/x", false);
  EXPECT_EQ(plain.endpoint, "");
  EXPECT_EQ(plain.pubkey, "");
  auto e2e = resolve_updater_options(none, "0.4.3", "/x", true);
  EXPECT_EQ(e2e.endpoint, "http://127.0.0.1:9/u/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(e2e.pubkey, "abc");
}

TEST(Updater, WithoutAnEndpointTheCheckFails) {
  Updater u(UpdaterOptions{.current_version = "0.4.3"});
  auto r = u.check({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No update endpoint is configured");
}

// notes and pub_date are fixed; they come back in the offer's JSON as body and date.
std::string manifest(const std::string& version, const std::string& url, uint64_t size,
                     const std::string& signature) {
  return json{{"version", version},     {"url", url},   {"size", size},
              {"signature", signature}, {"notes", "n"}, {"pub_date", "2026-01-01T00:00:00Z"}}
      .dump();
}

TEST(UpdateManifest, Table) {
  UpdateSigner signer;
  // The signature over "x" is never compared with an artifact here, since parsing only needs a
  // well-formed minisign file; verification happens at install time.
  std::string sig = base64_encode(signer.sign("x", "mirevolt 0.5.0 linux x86_64"));
  UpdaterOptions o{.current_version = "0.4.3"};
  auto good = json::parse(manifest("0.5.0", "https://u/x", 1, sig));
  auto without = [&](const char* key) {
    json m = good;
    m.erase(key);
    return m.dump();
  };
  auto with = [&](const char* key, json v) {
    json m = good;
    m[key] = v;
    return m.dump();
  };
  // Forty nested arrays are valid JSON but are reported as not valid, so the parser has a depth
  // limit below 40.
  std::string deep = std::string(40, '[') + std::string(40, ']');
  struct {
    const char* name;
    long status;
    std::string body;
    // Each row's error is matched as a substring of the actual error message.
    const char* error; // empty: an offer; "-": no update
  } cases[] = {
      {"204", 204, "", "-"},
      {"good", 200, good.dump(), ""},
      {"status 500", 500, "", "HTTP status 500"},
      {"not JSON", 200, "{", "not valid JSON"},
      {"not an object", 200, "[]", "not a JSON object"},
      {"too deep", 200, deep, "not valid JSON"},
      {"too large", 200, std::string(70'000, ' ') + "{}", "larger than 65536"},
      {"no version", 200, without("version"), "`version`"},
      {"no url", 200, without("url"), "`url`"},
      {"no size", 200, without("size"), "`size`"},
      {"no signature", 200, without("signature"), "`signature`"},
      {"version a number", 200, with("version", 5), "`version`"},
      {"size a string", 200, with("size", "1"), "`size`"},
      {"size negative", 200, with("size", -1), "`size`"},
      {"notes a number", 200, with("notes", 1), "`notes`"},
      {"equal version", 200, with("version", "0.4.3"),
       "The offered version 0.4.3 is not newer than the running version 0.4.3"},
      {"older version", 200, with("version", "0.4.2"), "not newer"},
      {"pre-release of the running version", 200, with("version", "0.4.3-beta.1"), "not newer"},
      {"not semver", 200, with("version", "latest"), "not a semantic version"},
      {"signature not base64", 200, with("signature", "%%"), "not valid base64"},
      {"signature not minisign", 200, with("signature", base64_encode("hello")), "minisign"},
  };
  for (const auto& c : cases) {
    // An empty expected error needs an offer, "-" needs success with no offer (the 204 row), and
    // anything else needs a failure containing that text.
    auto r = parse_update_manifest(c.status, c.body, o);
    std::string error = c.error;
    if (error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      auto& offer = *r;
      ASSERT_TRUE(offer) << c.name;
      EXPECT_EQ(
          to_json(*offer).dump(),
          R"({"version":"0.5.0","currentVersion":"0.4.3","date":"2026-01-01T00:00:00Z","body":"n"})");
    } else if (error == "-") {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_FALSE(*r) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().find(error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

MinisignKey key_of(const std::string& base64) {
  auto k = parse_minisign_key(base64);
  if (!k) ADD_FAILURE() << k.error();
  // On a parse failure the failure is recorded and an empty key is returned so the test goes on.
  return std::move(k).value_or({});
}

MinisignSignature sig_of(const std::string& file) {
  auto s = parse_minisign_signature(file);
  if (!s) ADD_FAILURE() << s.error();
  return std::move(s).value_or({});
}

// Uses the real minisign program: -W creates a key without a password, and -l signs the raw file
// instead of its digest.
TEST(Minisign, KeysAndSignaturesOfTheMinisignProgram) {
  TempDir dir;
  auto file = dir.write("artifact", "the new program\n");
  auto run = [](std::vector<std::string> argv) {
    auto r = run_process({.argv = std::move(argv), .timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(r.success()) << r.err << r.spawn_error;
  };
  // A second key pair gives a correct signature that must fail against the wrong key.
  run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.sec").string()});
  run({"minisign", "-G", "-W", "-p", (dir / "o.pub").string(), "-s", (dir / "o.sec").string()});
  MinisignKey key = key_of(base64_encode(TempDir::read(dir / "k.pub")));
  MinisignKey other = key_of(base64_encode(TempDir::read(dir / "o.pub")));
  const std::string comment = "mirevolt 0.5.0 linux x86_64";
  for (bool legacy : {false, true}) {
    std::vector<std::string> argv = {"minisign", "-S",          "-s", (dir / "k.sec").string(),
                                     "-m",       file.string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    run(argv);
    auto sig = sig_of(TempDir::read(dir / "artifact.minisig"));
    // Legacy signatures are over the raw bytes, so prehashed must be false exactly when -l was
    // given.
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_TRUE(verify_signature_header(key, sig, comment).ok());
    EXPECT_TRUE(verify_file_signature(key, sig, "the new program\n").ok());
    EXPECT_FALSE(verify_file_signature(key, sig, "the new program!").ok());
    EXPECT_FALSE(verify_signature_header(other, sig, comment).ok());
    EXPECT_FALSE(verify_file_signature(other, sig, "the new program\n").ok());
    // The header check binds the comment, and the file check binds the bytes.
    EXPECT_FALSE(verify_signature_header(key, sig, "mirevolt 0.4.9 linux x86_64").ok());
  }
}

TEST(Minisign, CraftedSignaturesAreRefused) {
  UpdateSigner signer;
  // A different key id makes this signer's signatures recognisable as coming from another key.
  UpdateSigner stranger("\x09\x09\x09\x09\x09\x09\x09\x09");
  MinisignKey key = key_of(signer.public_key());
  const std::string bytes = "payload bytes";
  const std::string comment = "mirevolt 0.5.0 linux x86_64";
  for (bool prehashed : {true, false}) {
    auto sig = sig_of(signer.sign(bytes, comment, prehashed));
    EXPECT_TRUE(verify_signature_header(key, sig, comment).ok());
    EXPECT_TRUE(verify_file_signature(key, sig, bytes).ok());
    std::string flipped = bytes;
    // Flipping one bit of the payload must break file verification in both modes.
    flipped[3] ^= 1;
    EXPECT_FALSE(verify_file_signature(key, sig, flipped).ok());
    auto changed = sig;
    changed.trusted_comment = "mirevolt 0.5.0 linux aarch64";
    // The comment is changed together with the expected value, so only the global signature, still
    // over the old comment, can catch it.
    EXPECT_FALSE(verify_signature_header(key, changed, "mirevolt 0.5.0 linux aarch64").ok());
    changed = sig;
    changed.global_signature[5] ^= 1;
    EXPECT_FALSE(verify_signature_header(key, changed, comment).ok());
  }
  auto foreign = sig_of(stranger.sign(bytes, comment));
  EXPECT_EQ(verify_signature_header(key, foreign, comment).error(),
            "The update was signed with another key");
  // Signed honestly for an older version: cannot be offered as a newer one.
  auto old = sig_of(signer.sign(bytes, "mirevolt 0.4.0 linux x86_64"));
  EXPECT_FALSE(verify_signature_header(key, old, comment).ok());

  // The refused signature files are plain text, the first 40 characters of a valid file, and a
  // file whose signature line is not base64.
  for (std::string bad : {std::string("nonsense"), signer.sign(bytes, comment).substr(0, 40),
                          std::string("untrusted comment: x\n%%%\ntrusted comment: y\nAAAA\n")})
    EXPECT_FALSE(parse_minisign_signature(bad).ok());
  // The refused keys are text that is not base64, a single line, and a key line too short to hold
  // a key.
  for (std::string bad : {std::string("%%"), base64_encode("one line only"),
                          base64_encode("untrusted comment: k\nAAAA\n")})
    EXPECT_FALSE(parse_minisign_key(bad).ok());
}

// An install against a loopback server, with a target program in a temporary directory.
class UpdateInstall : public ::testing::Test {
protected:
  // The inode is recorded so expect_untouched can tell whether the file was replaced rather than
  // only rewritten.
  void SetUp() override {
    target = dir.write("bin/mirevolt", "old program bytes");
    ::chmod(target.c_str(), 0755);
    struct stat st {};
    ::stat(target.c_str(), &st);
    inode = st.st_ino;
  }
  // low_speed_seconds of 1 lets a stalled download fail within seconds; the route path the server
  // answers is the template filled with linux, x86_64 and 0.4.3.
  UpdaterOptions options(const std::string& base) {
    return {.endpoint = base + "/{{target}}/{{arch}}/{{current_version}}",
            .pubkey = signer.public_key(),
            .current_version = "0.4.3",
            .arch = "x86_64",
            .install_path = target,
            .connect_timeout_ms = 2000,
            .manifest_timeout_ms = 3000,
            .low_speed_seconds = 1};
  }
  // Serves a manifest for `artifact` and the artifact itself (or `artifact_reply`).
  void offer(UpdateServer& server, const std::string& artifact,
             std::optional<CannedReply> artifact_reply = {},
             std::optional<std::string> signed_bytes = {}, uint64_t size = 0) {
    std::string sig = signer.sign(signed_bytes.value_or(artifact), "mirevolt 0.5.0 linux x86_64");
    server.route("/linux/x86_64/0.4.3",
                 http_reply(200, manifest("0.5.0", server.base() + "/artifact",
                                          size ? size : artifact.size(), base64_encode(sig))));
    server.route("/artifact", artifact_reply.value_or(http_reply(200, artifact)));
  }
  Result<std::vector<UpdateEvent>> install(Updater& u) {
    auto checked = u.check({{"X-Update-Channel", "alpha"}});
    if (!checked) return failure(std::move(checked).error());
    auto& found = *checked;
    // A successful check with no offer is turned into a failure, so callers only test ok().
    if (!found) return failure("no update");
    std::vector<UpdateEvent> events;
    auto done =
        u.download_and_install(*found, [&](const UpdateEvent& ev) { events.push_back(ev); });
    if (!done) return failure(std::move(done).error());
    return events;
  }
  void expect_untouched() {
    EXPECT_EQ(TempDir::read(target), "old program bytes");
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_ino, inode);
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(target.parent_path())) {
      (void)e;
      ++entries;
    }
    // Exactly one entry means no partial download or temporary file was left next to the target.
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
  }

  TempDir dir;
  std::filesystem::path target;
  ino_t inode = 0;
  UpdateSigner signer;
};

TEST_F(UpdateInstall, GoodUpdateReplacesTheProgram) {
  UpdateServer server;
  // 300,000 bytes is enough to produce several progress events.
  std::string artifact(300'000, 'n');
  offer(server, artifact);
  ::chmod(target.c_str(), 04755); // a set-id bit is never carried over
  Updater u(options(server.base()));
  auto r = install(u);
  ASSERT_TRUE(r.ok()) << r.error();
  auto& events = *r;
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, UpdateEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, artifact.size());
  EXPECT_EQ(events.back().kind, UpdateEvent::Kind::Finished);
  uint64_t sum = 0;
  // Every event between the first and the last must be Progress, and their chunk lengths must add
  // up to the artifact size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, UpdateEvent::Kind::Progress);
    sum += events[i].chunk_length;
  }
  EXPECT_EQ(sum, artifact.size());
  EXPECT_EQ(TempDir::read(target), artifact);
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The set-id bit given to the old file above is gone, while the 0755 permission bits are kept.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto requests = server.requests();
  ASSERT_GE(requests.size(), 1u);
  // The first request is for the manifest and carries the user agent, the JSON Accept header and
  // the channel header passed to check.
  EXPECT_EQ(requests[0][":path"], "/linux/x86_64/0.4.3");
  EXPECT_EQ(requests[0]["user-agent"], "Mirevolt/0.4.3");
  EXPECT_EQ(requests[0]["accept"], "application/json");
  EXPECT_EQ(requests[0]["x-update-channel"], "alpha");
  EXPECT_EQ(to_json(events.front()).dump(),
            R"({"data":{"contentLength":300000},"event":"Started"})");
}

TEST_F(UpdateInstall, NoUpdateIsNull) {
  UpdateServer server;
  server.route("/linux/x86_64/0.4.3", http_reply(204, ""));
  Updater u(options(server.base()));
  // A 204 reply is success with an empty offer, not an error.
  auto r = u.check({});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
}

TEST_F(UpdateInstall, FailuresLeaveTheProgramUntouched) {
  std::string artifact(5000, 'a');
  struct Case {
    const char* name;
    std::function<void(UpdateServer&, UpdaterOptions&)> setup;
    const char* error;
  };
  // Each case gets a fresh server and options, so routes and option changes never carry over
  // between cases.
  std::vector<Case> cases = {
      {"truncated body",
       [&](UpdateServer& s, UpdaterOptions&) {
         // Content-Length announces 5000 bytes but only 2000 arrive before the server closes the
         // connection, so the transfer fails.
         offer(s, artifact, http_reply(200, artifact.substr(0, 2000), "", artifact.size()));
       },
       "Update request failed"},
      {"announced size differs",
       [&](UpdateServer& s, UpdaterOptions&) { offer(s, artifact, {}, {}, artifact.size() + 10); },
       "Download incomplete: 5000 of 5010 bytes"},
      {"stalled server",
       [&](UpdateServer& s, UpdaterOptions&) {
         // After 100 bytes the server keeps the connection open and silent, so the low-speed limit
         // ends the request.
         auto stalled = http_reply(200, artifact.substr(0, 100), "", artifact.size());
         stalled.stall = true;
         offer(s, artifact, stalled);
       },
       "Update request failed"},
      {"over the cap by its length",
       [&](UpdateServer& s, UpdaterOptions& o) {
         // A Content-Length of 10,000,000 against a cap of 6000 is refused from the header alone;
         // the body is empty.
         o.max_artifact_bytes = 6000;
         offer(s, artifact, http_reply(200, "", "", 10'000'000));
       },
       "larger than the limit"},
      {"over the cap while growing",
       [&](UpdateServer& s, UpdaterOptions& o) {
         o.max_artifact_bytes = 6000;
         // With no Content-Length, the cap can only be enforced by counting bytes as 9000 arrive.
         offer(s, artifact,
               CannedReply{"HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + std::string(9000, 'a')});
       },
       "larger than the limit"},
      {"bad signature",
       [&](UpdateServer& s, UpdaterOptions&) { offer(s, artifact, {}, std::string(5000, 'b')); },
       "does not verify"},
      {"another key",
       [&](UpdateServer& s, UpdaterOptions& o) {
         offer(s, artifact);
         o.pubkey = UpdateSigner("\x07\x07\x07\x07\x07\x07\x07\x07").public_key();
       },
       "another key"},
      {"malformed key",
       [&](UpdateServer& s, UpdaterOptions& o) {
         offer(s, artifact);
         // An empty public key is reported as a key problem.
         o.pubkey = "";
       },
       "public key"},
      {"plain HTTP to another machine",
       [&](UpdateServer&, UpdaterOptions& o) {
         // A plain-HTTP endpoint on a non-loopback host is refused by the check itself.
         o.endpoint = "http://192.0.2.1/{{target}}/{{arch}}/{{current_version}}";
       },
       "Plain HTTP is allowed only to this machine"},
      {"artifact over plain HTTP to another machine",
       [&](UpdateServer& s, UpdaterOptions&) {
         // The manifest comes over loopback HTTP, which is allowed, but its artifact URL is plain
         // HTTP to another host and is refused.
         std::string sig = signer.sign(artifact, "mirevolt 0.5.0 linux x86_64");
         s.route("/linux/x86_64/0.4.3",
                 http_reply(200, manifest("0.5.0", "http://192.0.2.1/a", artifact.size(),
                                          base64_encode(sig))));
       },
       "Plain HTTP is allowed only to this machine"},
      {"redirect loop",
       [&](UpdateServer& s, UpdaterOptions&) {
         // /artifact redirects to itself forever, so the updater stops after five redirects.
         offer(s, artifact, http_reply(302, "", "Location: /artifact\r\n"));
       },
       "more than 5 times"},
  };
  // After every failure the target must still be the old program.
  for (auto& c : cases) {
    UpdateServer server;
    UpdaterOptions o = options(server.base());
    c.setup(server, o);
    Updater u(o);
    auto r = install(u);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    expect_untouched();
  }
}

TEST_F(UpdateInstall, HttpsNeedsATrustedCertificateAndNeverFallsBackToHttp) {
  TempDir certs;
  ASSERT_TRUE(make_test_certificate(certs.path()));
  UpdateServer server(certs.path());
  std::string artifact(4000, 's');
  offer(server, artifact);
  {
    // Without ca_file the self-signed certificate fails verification, so even the manifest request
    // fails.
    Updater untrusted(options(server.base()));
    auto r = install(untrusted);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Update request failed"), std::string::npos);
    expect_untouched();
  }
  UpdateServer plain;
  plain.route("/a", http_reply(200, artifact));
  // This replaces the earlier /artifact route, so the artifact redirect now points from HTTPS to
  // the plain server.
  server.route("/artifact", http_reply(302, "", "Location: " + plain.base() + "/a\r\n"));
  UpdaterOptions o = options(server.base());
  o.ca_file = (certs / "cert.pem").string();
  {
    Updater u(o);
    auto r = install(u);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("from HTTPS to plain HTTP"), std::string::npos) << r.error();
    expect_untouched();
  }
  // Offering again restores a direct /artifact reply, so the same options now succeed.
  offer(server, artifact);
  Updater u(o);
  auto r = install(u);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(TempDir::read(target), artifact);
}

TEST_F(UpdateInstall, AnUnwritableDirectoryStopsBeforeTheDownload) {
  UpdateServer server;
  // Because offer serves a real artifact, any request for /artifact would appear in the request
  // log checked below.
  offer(server, "new");
  ::chmod(target.parent_path().c_str(), 0755);
  // Root ignores permission bits: the install runs in a child that is nobody.
  pid_t pid = fork();
  if (pid == 0) {
    // The child drops to another user so it can't write into a directory that belongs to the
    // test's user. It exits with 3 if it can't switch.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    Updater u(options(server.base()));
    auto r = install(u);
    // rfind with position 0 checks that the error starts with this text.
    bool ok = !r.ok() && r.error().rfind("Cannot install the update in " +
                                             target.parent_path().string() + ": Permission denied",
                                         0) == 0;
    // _exit ends the child without unwinding, so the fixture's temporary directory is not removed
    // by the child.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // No request for the artifact means the directory was checked before any download began.
  for (const auto& request : server.requests())
    EXPECT_NE(request.at(":path"), "/artifact");
  expect_untouched();
}

TEST(Relaunch, SameArgvAndEnvironmentAndNoOtherDescriptors) {
  TempDir dir;
  // The stub records its arguments without argv[0], its whole environment and the descriptors it
  // has open, then execs ls so no shell descriptor is listed.
  auto stub = dir.write("stub", "#!/bin/sh\n"
                                "printf '%s\\n' \"$@\" > \"$STUB_DIR/argv\"\n"
                                "env > \"$STUB_DIR/env\"\n"
                                "exec ls /proc/self/fd > \"$STUB_DIR/fds\"\n");
  ::chmod(stub.c_str(), 0755);
  // dup2 does not copy close-on-exec, so descriptor 57 stays open across exec unless start_again
  // closes it in the child.
  int leaked = ::open("/dev/null", O_RDONLY); // no close-on-exec
  ASSERT_GE(::dup2(leaked, 57), 0);
  // The record holds the program path, the argv and the complete environment; the relaunched
  // process must see only that environment.
  LaunchRecord record{stub,
                      {"mirevolt", "--flag", "two words"},
                      {"STUB_DIR=" + dir.path().string(), "MIREVOLT_WORKSPACE=/w/space"}};
  auto started = start_again(record);
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(started.ok()) << started.error();
  // Waits up to 200 × 20 ms = 4 s for the fds file, then 50 ms more because the file exists before
  // ls has finished writing it.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir / "fds"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(TempDir::read(dir / "argv"), "--flag\ntwo words\n");
  std::string env = TempDir::read(dir / "env");
  EXPECT_NE(env.find("MIREVOLT_WORKSPACE=/w/space\n"), std::string::npos);
  // HOME is missing because only the record's environment was passed, not the test's own.
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
  // ls itself holds the directory it lists open, as descriptor 3.
  EXPECT_EQ(TempDir::read(dir / "fds"), "0\n1\n2\n3\n");
}

} // namespace
