/*
 * Maps raw request paths to embedded front-end files, each with a MIME type, and sets the remote
 * host's security headers. find_static_file tries "/" first, then the exact top-level table, then
 * the "/lib/" and "/assets/" prefixes, then the module folders. Every route ends in embedded().
 * The index page is the only body that is altered, by inject_remote_bootstrap.
 */
#include "remote/static_files.hpp"

#include "embed/content_policy.hpp"
#include "embed/embedded_files.hpp"

#include <array>

namespace mirevolt {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kModuleTag = R"(<script type="module" src="main.js"></script>)";

struct Named {
  std::string_view url;
  std::string_view file;
  std::string_view mime;
};

constexpr std::array<Named, 6> kTopLevel = {{
    {"/styles.css", "styles.css", kCss},
    {"/main.js", "main.js", kJs},
    {"/remote.js", "remote.js", kJs},
    {"/remote-proxy.js", "remote-proxy.js", kJs},
    {"/remote", "remote.html", kHtml},
    {"/icons/icon-32.png", "icons/icon-32.png", kPng},
}};

// under_assets marks a file that may also be reached under "/assets/"; every entry can be reached
// under "/lib/".
struct LibraryFile {
  std::string_view name;
  std::string_view mime;
  bool under_assets;
};

constexpr std::array<LibraryFile, 5> kLibrary = {{
    {"xterm.css", kCss, true},
    {"xterm.mjs", kJs, true},
    {"addon-fit.mjs", kJs, true},
    {"addon-search.mjs", kJs, false},
    {"addon-web-links.mjs", kJs, false},
}};

// chunks/: the bundled page's code.
constexpr std::array<std::string_view, 6> kModuleFolders = {"/app/", "/shared/", "/features/",
                                                            "/ui/",  "/bridge/", "/chunks/"};

// Every name in the list is compared before the lookup, so a file is found only when the name
// matches exactly as written.
std::optional<StaticFile> embedded(std::string_view file, std::string_view mime) {
  // An exact name of the table only: the lookup below also trims leading slashes.
  bool known = false;
  for (auto p : embedded_file_paths())
    known |= p == file;
  if (!known) return std::nullopt;
  auto found = find_embedded_file(file);
  if (!found) return std::nullopt;
  return StaticFile{mime, std::string(found->bytes)};
}

// With assets set, "/assets/addon-search.mjs" finds its entry, but under_assets is false, so the
// loop goes on and the answer is none.
std::optional<StaticFile> library_file(std::string_view name, bool assets) {
  for (const auto& f : kLibrary)
    if (f.name == name && (!assets || f.under_assets))
      return embedded("lib/" + std::string(name), f.mime);
  return std::nullopt;
}

} // namespace

// Built once, on the first call, and shared by every later caller.
const std::string& remote_content_security_policy() {
  static const std::string policy = content_security_policy("", "'self' ws: wss:");
  return policy;
}

void remote_security_headers(HttpResponse& res) {
  res.set("content-security-policy", remote_content_security_policy());
  res.set("x-content-type-options", "nosniff");
  res.set("referrer-policy", "no-referrer");
  res.set("x-frame-options", "DENY");
}

// Every copy of the module tag is replaced, and the scan goes on from just past each one, so the
// inserted copy is never scanned again. For example, "A<tag>B" becomes "A", the proxy script line,
// "<tag>", "B". A page without the tag is copied unchanged.
std::string inject_remote_bootstrap(std::string_view html) {
  std::string out;
  const std::string replacement =
      "<script src=\"remote-proxy.js\"></script>\n" + std::string(kModuleTag);
  size_t pos = 0;
  while (true) {
    size_t at = html.find(kModuleTag, pos);
    out.append(html.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    out += replacement;
    pos = at + kModuleTag.size();
  }
  return out;
}

std::optional<StaticFile> find_static_file(std::string_view path) {
  if (path == "/") {
    auto index = embedded("index.html", kHtml);
    if (index) index->body = inject_remote_bootstrap(index->body);
    return index;
  }
  for (const auto& f : kTopLevel)
    if (path == f.url) return embedded(f.file, f.mime);
  // substr(5) drops "/lib/", so "/lib/xterm.mjs" is looked up as "lib/xterm.mjs".
  if (path.starts_with("/lib/")) return library_file(path.substr(5), false);
  if (path.starts_with("/assets/")) return library_file(path.substr(8), true);
  // Only the leading slash is dropped, so "/app/x.js" must be embedded as "app/x.js". Every file
  // under these folders is served as JavaScript.
  for (auto folder : kModuleFolders)
    if (path.starts_with(folder)) return embedded(path.substr(1), kJs);
  return std::nullopt;
}

} // namespace mirevolt
