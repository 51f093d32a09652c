/*
 * Sends one HTTPS request with libcurl and returns its status code and body. http_send checks the
 * URL scheme and headers, builds a header list and sets up a fresh easy handle per call. Two
 * callbacks collect the body under a size limit and abort the transfer when the calling task asks
 * to stop. Transport errors, an oversized body and an abort come back as failures, while any HTTP
 * status, errors included, comes back as a response.
 */
#include "cloud/http.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace mirevolt {

HttpRequest cloud_request_with_dpop(HttpRequest request, std::string proof) {
  request.headers.emplace_back("DPoP", std::move(proof));
  return request;
}

// Allows only tab and printable ASCII, so a value cannot carry a CR or LF that would start a new
// header line.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool valid_header_name(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':';
  });
}

struct Transfer {
  std::string body;
  bool too_large = false;
  const TaskControl* task = nullptr;
};

// Returning fewer bytes than offered makes libcurl end the transfer, and the flag lets http_send
// tell this case apart from other write errors.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > kMaxCloudBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which is how a task's stop
// request ends a request already in flight.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->task && t->task->stop_requested() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

Result<HttpResponse> http_send(const HttpRequest& request, const CloudSettings& settings,
                               const TaskControl* task) {
  if (request.url.rfind("https://", 0) != 0) return failure("only https URLs are allowed");
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return failure("invalid header name");
    if (!valid_header_value(value)) return failure("invalid value for header \"" + name + "\"");
  }
  global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return failure("failed to create an HTTP handle");
  CURL* h = curl.get();

  std::unique_ptr<curl_slist, SlistFree> headers;
  // The holder takes the pointer curl_slist_append returns only when it is non-null; on failure,
  // the list built so far is still freed by the holder.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : request.headers)
    if (!add_header(name + ": " + value)) return failure("out of memory");
  bool has_content_type = std::any_of(request.headers.begin(), request.headers.end(), [](auto& p) {
    return strcasecmp(p.first.c_str(), "Content-Type") == 0;
  });
  // A body-less POST carries no form content type.
  if (!has_content_type && !add_header("Content-Type:")) return failure("out of memory");
  // An empty Expect header keeps libcurl from sending Expect: 100-continue and waiting for the
  // server before it sends the body.
  if (!add_header("Expect:")) return failure("out of memory");

  Transfer transfer{.task = task};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed: a 3xx comes back as the response with its own status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // PATH_AS_IS sends the path without resolving dot segments.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  if (settings.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    // The size is set before COPYPOSTFIELDS, so libcurl copies exactly that many bytes instead of
    // measuring the text up to its first NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(h);
  // The size flag is checked before the result code, because the refused write shows up only as a
  // generic write error.
  if (transfer.too_large) return failure("response body larger than 8 MiB");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return failure("request aborted");
  if (rc != CURLE_OK) return failure(error[0] ? std::string(error) : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(transfer.body)};
}

} // namespace mirevolt
