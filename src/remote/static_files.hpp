#pragma once
// The pages, scripts and library files the remote host serves, from the embedded front end,
// looked up by the raw request path (no decoding, no normalisation, no filesystem).
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace mirevolt {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The remote host's content security policy.
const std::string& remote_content_security_policy();

// Sets (not appends) the four security headers.
void remote_security_headers(HttpResponse& res);

struct StaticFile {
  std::string_view mime;
  std::string body;
};

// The file for a path without its query; none when the path names nothing. "/" is the index
// page with the bootstrap script inserted before the module script.
std::optional<StaticFile> find_static_file(std::string_view path);

// `index.html` with "remote-proxy.js" loaded right before "main.js".
std::string inject_remote_bootstrap(std::string_view index_html);

} // namespace mirevolt
