/*
 * Serves the app's custom URL scheme from files embedded in the binary. on_request takes only URLs
 * that is_our_url accepts, percent-decodes the path and looks it up. finish wraps the bytes in a
 * memory-stream response carrying the configured content security policy, nosniff and the app's
 * origin for CORS. install_scheme registers the handler and marks the scheme secure and
 * CORS-enabled.
 */
#include "embed/embedded_files.hpp"
#include "shell/gtk/context.hpp"
#include "shell/policy.hpp"

#include <libsoup/soup.h>

namespace mirevolt::shell {

namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view mime,
            std::string_view body) {
  // No destroy function, so the stream borrows the bytes: body must outlive it, as embedded files
  // and string literals do.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), body.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(response, status, reason);
  // Copied to gain the terminating NUL the C calls need, which a string_view need not have.
  std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", ctx().setup.config.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // Cross-origin reads are allowed for the app's own origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's references.
  g_object_unref(response);
  g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<EmbeddedFile> file;
  if (uri && is_our_url(uri) && path) {
    // Decoding turns /a%20b.js into /a b.js; when it fails the result is null and the request gets
    // a 404.
    gchar* decoded = g_uri_unescape_string(path, nullptr);
    if (decoded) file = find_embedded_file(decoded);
    g_free(decoded);
  }
  // The file bytes live until the process ends, so the stream can borrow them.
  if (file)
    finish(request, 200, "OK", file->mime, file->bytes);
  else
    finish(request, 404, "Not Found", "text/plain", "Not Found");
}

} // namespace

void install_scheme(WebKitWebContext* context) {
  std::string scheme(kScheme);
  // No user data or destroy function: on_request relies on the shared context alone.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace mirevolt::shell
