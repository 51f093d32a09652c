/*
 * Checks an update server for a newer signed release and installs it in place of the program's
 * file. Updater::check fills the endpoint template and fetches the manifest through http_get. It
 * then validates the manifest in parse_update_manifest and verifies its signature header against
 * the version, target and arch. download_and_install verifies the offer again, probes the install
 * directory, streams the artifact under size limits while sending events, checks the file
 * signature and writes it atomically. http_get follows redirects itself so that every hop passes
 * check_url. It reports through a Transfer whose callbacks curl calls. installing_ keeps installs
 * from overlapping, and aborted_ stops a download in progress.
 */
#include "shell/updater.hpp"

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/paths.hpp"
#include "shell/semver.hpp"
#include "shell/shell_config.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace mirevolt::shell {

namespace {

// The hop loop runs at most kMaxRedirects + 1 requests: the first one and up to 5 redirects.
constexpr int kMaxRedirects = 5;
// The nesting limit passed to parse_json for the manifest.
constexpr int kManifestMaxDepth = 16;

std::string member_error(std::string_view name, std::string_view kind) {
  return "The update manifest's `" + std::string(name) + "` is missing or not " + std::string(kind);
}

// Token characters as the HTTP standard defines them for header names.
bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void init_curl_once() {
  static std::once_flag once;
  // call_once makes curl's global setup run a single time, even when several threads start
  // requests.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Plain HTTP may only reach this machine; everything else must be HTTPS.
Status check_url(const std::string& url) {
  // The URL is split with curl's own parser, so scheme and host are read the way curl will use
  // them.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return failure("The update address is not a valid URL: " + url);
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  if (s != "http") return failure("The update address must use HTTPS: " + url);
  in_addr v4{};
  bool loopback = h == "localhost" || h == "[::1]" ||
                  (inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
  if (!loopback) return failure("Plain HTTP is allowed only to this machine, not to " + h);
  return {};
}

// State shared by http_get and the three curl callbacks through their user pointers. The caller
// sets options, aborted, the callbacks and download; http_get resets curl, status and stop on
// every hop.
struct Transfer {
  const UpdaterOptions* options = nullptr;
  const std::atomic<bool>* aborted = nullptr;
  // The final response's status and length; an error text stops the transfer.
  std::function<Status(long, std::optional<uint64_t>)> on_headers;
  std::function<Status(std::string_view)> on_body;
  bool download = false;

  // Per request.
  CURL* curl = nullptr;
  long status = 0;
  // When a callback refuses data, curl_easy_perform fails; http_get then returns this reason
  // instead of curl's generic error.
  Status stop; // why we stopped the transfer
};

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // curl passes the header lines of every response in the chain, interim ones too. The three
  // characters after the first space give the status: "HTTP/1.1 200 OK" and "HTTP/2 200" both give
  // 200.
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200 &&
             (t->status < 300 || t->status >= 400)) {
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> len;
    // curl reports -1 when the length is unknown, which becomes an empty optional.
    if (length >= 0) len = static_cast<uint64_t>(length);
    if (t->on_headers) t->stop = t->on_headers(t->status, len);
    // Returning a count other than the bytes given makes curl abort the transfer.
    if (!t->stop.ok()) return 0;
  }
  return size * n;
}

size_t on_body_bytes(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // A redirect's body is dropped without reaching on_body.
  if (t->status >= 300 && t->status < 400) return size * n; // a redirect's body
  t->stop = t->on_body(std::string_view(data, size * n));
  return t->stop.ok() ? size * n : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Only downloads set aborted; for a manifest check it is null, so checks cannot be aborted this
  // way. A non-zero return makes curl stop the transfer.
  if (t->aborted && t->aborted->load()) {
    t->stop = failure("The update download was aborted");
    return 1;
  }
  return 0;
}

// GET with redirects followed by hand, so every hop passes the same address rule.
Status http_get(std::string url, const Headers& headers, Transfer& t) {
  init_curl_once();
  const UpdaterOptions& o = *t.options;
  bool secure = false;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (auto bad = check_url(url); !bad.ok()) return bad;
    bool https = url.rfind("https:", 0) == 0 || url.rfind("HTTPS:", 0) == 0;
    // Once a hop used HTTPS, later hops must use it too. check_url alone would still let plain
    // HTTP through to this machine.
    if (secure && !https)
      return failure("The update server redirected from HTTPS to plain HTTP: " + url);
    secure = secure || https;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return failure("Cannot start an HTTP request");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    auto add = [&](const std::string& line) {
      // curl_slist_append returns the new head, so the list is released and then owned again at
      // once.
      list.reset(curl_slist_append(list.release(), line.c_str()));
    };
    add("User-Agent: Mirevolt/" + o.current_version);
    add(t.download ? "Accept: application/octet-stream" : "Accept: application/json");
    for (const auto& [name, value] : headers)
      add(name + ": " + value);
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Resetting status and stop on each hop keeps the last hop's values from leaking into this
    // one.
    t.curl = curl.get();
    t.status = 0;
    t.stop = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl does not follow redirects itself; the loop below does, so each new address goes through
    // check_url.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which matters when requests run off the main
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
    // A download has no total time limit but stops when it stays below low_speed_bytes per second
    // for low_speed_seconds. A manifest request has a fixed total timeout.
    if (t.download) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.low_speed_seconds);
    } else {
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.manifest_timeout_ms);
    }
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Turns on the progress callback, which is how aborted_ is polled during the transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(c);
    // The callback's reason is checked first, so it takes priority over curl's error code.
    if (!t.stop.ok()) return t.stop;
    if (rc != CURLE_OK)
      return failure("Update request failed: " +
                     std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      // CURLINFO_REDIRECT_URL gives the Location already resolved against the current URL, ready
      // for the next hop.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (!next) return failure("The update server redirected without a location");
      url = next;
      continue;
    }
    // Any other status ends the loop with success; judging the status is left to on_headers.
    return {};
  }
  return failure("The update server redirected more than 5 times");
}

} // namespace

// Only the first built-in endpoint is used. In e2e mode, if either variable is set, both the
// endpoint and the key come from the environment, and an unset one becomes empty. With only
// MIREVOLT_UPDATE_ENDPOINT set, the pubkey is "".
UpdaterOptions resolve_updater_options(const UpdaterSettings& built, std::string current_version,
                                       std::filesystem::path install_path, bool e2e_mode) {
  UpdaterOptions o;
  if (!built.endpoints.empty()) o.endpoint = built.endpoints.front();
  o.pubkey = built.pubkey;
  if (e2e_mode) {
    auto endpoint = env_utf8("MIREVOLT_UPDATE_ENDPOINT");
    auto key = env_utf8("MIREVOLT_UPDATE_PUBKEY");
    if (endpoint || key) {
      o.endpoint = endpoint && !endpoint->empty() ? update_endpoint_template(*endpoint) : "";
      o.pubkey = key.value_or("");
    }
  }
  o.current_version = std::move(current_version);
  o.arch = machine_arch();
  o.install_path = std::move(install_path);
  return o;
}

std::string machine_arch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  // The kernel's machine name, for example "x86_64"; "unknown" when uname fails.
  return u.machine;
}

Status check_request_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
      return failure("Invalid request header name: " + name);
    // CR, LF and NUL are refused because they would break or add header lines. The length 3 keeps
    // the NUL inside the set instead of ending the literal there.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return failure("Invalid value for request header " + name);
  }
  return {};
}

// Options that are not an object, or a missing or null "headers" member, give an empty list
// without error. {"headers": {"X-A": "1"}} gives one header.
Result<Headers> headers_from_options(const json& options) {
  Headers out;
  if (!options.is_object()) return out;
  auto it = options.find("headers");
  if (it == options.end() || it->is_null()) return out;
  if (!it->is_object()) return failure("The update check's headers must be an object");
  for (auto& [name, value] : it->items()) {
    if (!value.is_string()) return failure("Invalid value for request header " + name);
    out.emplace_back(name, value.get<std::string>());
  }
  // Names and values are checked here already, so bad headers are rejected before any request is
  // made.
  if (auto bad = check_request_headers(out); !bad.ok()) return failure(std::move(bad).error());
  return out;
}

// ordered_json keeps the keys in this order in the output.
ordered_json to_json(const UpdateOffer& offer) {
  return {{"version", offer.version},
          {"currentVersion", offer.current_version},
          {"date", offer.pub_date},
          {"body", offer.notes}};
}

json to_json(const UpdateEvent& e) {
  switch (e.kind) {
  case UpdateEvent::Kind::Started: {
    json data = json::object();
    // contentLength appears only when the server sent a length.
    if (e.content_length) data["contentLength"] = *e.content_length;
    return {{"event", "Started"}, {"data", data}};
  }
  case UpdateEvent::Kind::Progress:
    return {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
  case UpdateEvent::Kind::Finished:
    break;
  }
  return {{"event", "Finished"}};
}

Result<std::optional<UpdateOffer>> parse_update_manifest(long status, std::string_view body,
                                                         const UpdaterOptions& options) {
  // 204 means no update and gives an empty optional; any other status except 200 is an error.
  if (status == 204) return std::optional<UpdateOffer>();
  if (status != 200)
    return failure("The update server answered HTTP status " + std::to_string(status));
  if (body.size() > options.max_manifest_bytes)
    return failure("The update manifest is larger than " +
                   std::to_string(options.max_manifest_bytes) + " bytes");
  // Duplicate keys are refused, so each member has exactly one value.
  auto parsed = parse_json(body, {.max_depth = kManifestMaxDepth, .reject_duplicates = true});
  if (!parsed) return failure("The update manifest is not valid JSON: " + parsed.error());
  const json& m = *parsed;
  if (!m.is_object()) return failure("The update manifest is not a JSON object");
  auto text = [&](const char* key) -> const json* {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? &*it : nullptr;
  };
  UpdateOffer offer;
  const json* version = text("version");
  if (!version) return failure(member_error("version", "a string"));
  const json* url = text("url");
  if (!url) return failure(member_error("url", "a string"));
  auto size = m.find("size");
  // size must be an unsigned integer; negative or fractional numbers are refused.
  if (size == m.end() || !size->is_number_unsigned())
    return failure(member_error("size", "a byte count"));
  const json* signature = text("signature");
  if (!signature) return failure(member_error("signature", "a string"));
  // notes and pub_date may be missing or null, but if present they must be strings.
  for (const char* optional_key : {"notes", "pub_date"}) {
    auto it = m.find(optional_key);
    if (it != m.end() && !it->is_null() && !it->is_string())
      return failure("The update manifest's `" + std::string(optional_key) + "` is not a string");
  }
  offer.version = version->get<std::string>();
  offer.current_version = options.current_version;
  offer.url = url->get<std::string>();
  offer.size = size->get<uint64_t>();
  if (const json* notes = text("notes")) offer.notes = notes->get<std::string>();
  if (const json* date = text("pub_date")) offer.pub_date = date->get<std::string>();

  auto offered = parse_semver(offer.version);
  if (!offered)
    return failure("The offered version " + offer.version + " is not a semantic version");
  auto running = parse_semver(options.current_version);
  if (!running)
    return failure("The running version " + options.current_version + " is not a semantic version");
  // An equal or older version is an error, not "no update". Offered 1.2.0 against running 1.2.0
  // fails, while 1.3.0-rc.1 against 1.2.9 is newer.
  if (compare_semver(*offered, *running) <= 0)
    return failure("The offered version " + offer.version +
                   " is not newer than the running version " + options.current_version);
  if (offer.size > options.max_artifact_bytes)
    return failure("The update is larger than the limit of " +
                   std::to_string(options.max_artifact_bytes) + " bytes");
  // The field holds a base64-encoded minisign signature file. It is only parsed here; check and
  // download_and_install verify it.
  auto sig_file = base64_decode(signature->get<std::string>());
  if (!sig_file) return failure("The update signature is not valid base64: " + sig_file.error());
  auto sig = parse_minisign_signature(*sig_file);
  if (!sig) return failure(std::move(sig).error());
  offer.signature = *sig;
  return std::optional<UpdateOffer>(std::move(offer));
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

Result<std::optional<UpdateOffer>> Updater::check(const Headers& headers) {
  if (options_.endpoint.empty()) return failure("No update endpoint is configured");
  // The key is parsed before any network traffic, so a missing or bad key fails at once.
  auto key = parse_minisign_key(options_.pubkey);
  if (!key) return failure(std::move(key).error());
  if (auto bad = check_request_headers(headers); !bad.ok()) return failure(std::move(bad).error());
  std::string url = update_endpoint_url(options_.endpoint, options_.target, options_.arch,
                                        options_.current_version);
  std::string body;
  long status = 0;
  Transfer t;
  t.options = &options_;
  // Records the final status; since it never refuses, error statuses still reach
  // parse_update_manifest and get its message.
  t.on_headers = [&](long s, std::optional<uint64_t>) -> Status {
    status = s;
    return {};
  };
  t.on_body = [&](std::string_view chunk) -> Status {
    // The running total is capped, so an oversized manifest stops the transfer instead of filling
    // memory.
    if (body.size() + chunk.size() > options_.max_manifest_bytes)
      return failure("The update manifest is larger than " +
                     std::to_string(options_.max_manifest_bytes) + " bytes");
    body.append(chunk);
    return {};
  };
  if (auto e = http_get(url, headers, t); !e.ok()) return failure(std::move(e).error());
  auto result = parse_update_manifest(status, body, options_);
  // Verification runs only when there is an offer; a 204 or an error result is returned unchanged.
  if (result.ok() && *result) {
    const auto& offer = *result;
    // Binds the signature to the offered version and platform before anything is fetched.
    std::string expected =
        "mirevolt " + offer->version + " " + options_.target + " " + options_.arch;
    if (auto e = verify_signature_header(*key, offer->signature, expected); !e.ok())
      return failure(std::move(e).error());
  }
  return result;
}

Status Updater::download_and_install(const UpdateOffer& offer,
                                     const std::function<void(const UpdateEvent&)>& on_event) {
  bool idle = false;
  // Switches installing_ from false to true in one atomic step; a second call made meanwhile finds
  // true and fails.
  if (!installing_.compare_exchange_strong(idle, true))
    return failure("An update is already being installed");
  struct Release {
    std::atomic<bool>& flag;
    // The destructor clears the flag on every return path below, whether it succeeds or fails.
    ~Release() { flag = false; }
  } release{installing_};

  auto key = parse_minisign_key(options_.pubkey);
  if (!key) return failure(std::move(key).error());
  std::string expected = "mirevolt " + offer.version + " " + options_.target + " " + options_.arch;
  // The offer's signature header is checked here again against this updater's target and arch,
  // whatever produced the offer.
  if (auto e = verify_signature_header(*key, offer.signature, expected); !e.ok()) return e;
  if (options_.install_path.empty()) return failure("The program's own path is unknown");

  // Probe the directory with the same kind of file the install writes, before any download.
  std::filesystem::path dir = options_.install_path.parent_path();
  std::filesystem::path probe = dir / temp_file_name(options_.install_path.filename().string());
  // O_EXCL and O_NOFOLLOW make the probe fail rather than reuse an existing file or follow a
  // symbolic link.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return failure("Cannot install the update in " + dir.string() + ": " + os_error_text(errno));
  ::close(fd);
  ::unlink(probe.c_str());

  std::string bytes;
  bool started = false;
  Transfer t;
  t.options = &options_;
  t.aborted = &aborted_;
  t.download = true;
  t.on_headers = [&](long status, std::optional<uint64_t> length) -> Status {
    // Only 200 starts a download. Redirects never reach this callback, and error statuses end here
    // with their code.
    if (status != 200)
      return failure("The update download answered HTTP status " + std::to_string(status));
    if (length && *length > options_.max_artifact_bytes)
      return failure("The update is larger than the limit of " +
                     std::to_string(options_.max_artifact_bytes) + " bytes");
    // The buffer is reserved up front, sized by the offer but never beyond the limit.
    bytes.reserve(std::min<uint64_t>(offer.size, options_.max_artifact_bytes));
    started = true;
    on_event({UpdateEvent::Kind::Started, length});
    return {};
  };
  t.on_body = [&](std::string_view chunk) -> Status {
    // The limit is also checked per chunk, since the server may send no Content-Length.
    if (bytes.size() + chunk.size() > options_.max_artifact_bytes)
      return failure("The update is larger than the limit of " +
                     std::to_string(options_.max_artifact_bytes) + " bytes");
    bytes.append(chunk);
    on_event({UpdateEvent::Kind::Progress, std::nullopt, chunk.size()});
    return {};
  };
  // An abort requested before the request starts makes no request at all.
  if (aborted_) return failure("The update download was aborted");
  if (auto e = http_get(offer.url, {}, t); !e.ok()) return e;
  // started stays false when no final response header block reached on_headers.
  if (!started) return failure("The update download gave no answer");
  if (bytes.size() > offer.size)
    return failure("Download larger than announced: " + std::to_string(bytes.size()) + " of " +
                   std::to_string(offer.size) + " bytes");
  // The byte count must equal the manifest's size exactly; both too many and too few fail.
  if (bytes.size() < offer.size)
    return failure("Download incomplete: " + std::to_string(bytes.size()) + " of " +
                   std::to_string(offer.size) + " bytes");
  // Finished is sent before the signature check, so it means the bytes arrived, not that the
  // update was installed.
  on_event({UpdateEvent::Kind::Finished});
  // The file signature covers the whole downloaded content, and nothing is written before it
  // passes.
  if (auto e = verify_file_signature(*key, offer.signature, bytes); !e.ok()) return e;
  // The file keeps its permission bits, never setuid or setgid.
  if (Status e = write_file_atomic(options_.install_path, bytes, {.kept_mode_bits = 01777}); !e)
    return failure("Cannot install the update in " + dir.string() + ": " + e.error());
  return {};
}

} // namespace mirevolt::shell
