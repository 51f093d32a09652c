#include "embed/embedded_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "support/source_tree.hpp"

namespace fs = std::filesystem;
using namespace mirevolt;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A script with no import or export line is a classic script (the shell and the remote host
// install those as they are); the others are modules, which the build bundles.
bool is_module(std::string_view path, const std::string& text) {
  static const std::regex statement(R"((^|\n)\s*(import|export)\b)");
  return path.ends_with(".js") && std::regex_search(text, statement);
}

// The paths a script imports, statically or on first use, resolved against its own path.
std::vector<std::string> imports_of(const std::string& path, const std::string& text) {
  static const std::regex specifier(R"((?:\bfrom\s*|\bimport\s*\(?\s*)["'](\.{0,2}/[^"']+)["'])");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), specifier), end; it != end; ++it) {
    std::string spec = (*it)[1];
    fs::path resolved =
        spec.starts_with("/") ? fs::path(spec) : (fs::path("/" + path).parent_path() / spec);
    out.push_back(resolved.lexically_normal().generic_string());
  }
  return out;
}

} // namespace

TEST(EmbeddedFiles, EveryFrontEndFileIsPresentAndAllButModulesByteEqual) {
  fs::path root = fs::path(mirevolt::testing::source_dir()) / "frontend";
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string url = "/" + fs::relative(entry.path(), root).generic_string();
    auto file = find_embedded_file(url);
    ASSERT_TRUE(file) << url;
    std::string source = slurp(entry.path());
    if (is_module(url, source))
      EXPECT_FALSE(file->bytes.empty()) << url;
    else
      EXPECT_EQ(file->bytes, source) << url;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// The page's own scripts: every module they import is in the table (a bundle's chunks too), and
// the page's entry reaches its first screen in a few requests, not one per module.
TEST(EmbeddedFiles, ScriptsImportOnlyEmbeddedFilesAndTheEntryIsBundled) {
  for (auto path : embedded_file_paths()) {
    if (!path.ends_with(".js") || path.starts_with("lib/")) continue;
    auto file = find_embedded_file(path);
    ASSERT_TRUE(file) << path;
    for (const auto& target : imports_of(std::string(path), std::string(file->bytes))) {
      // The remote terminal page loads the library from the remote host's /assets/.
      std::string wanted = target.starts_with("/assets/") ? "/lib/" + target.substr(8) : target;
      EXPECT_TRUE(find_embedded_file(wanted)) << path << " imports " << target;
    }
  }
  std::set<std::string> reached;
  std::vector<std::string> pending = {"/main.js"};
  while (!pending.empty()) {
    std::string next = pending.back();
    pending.pop_back();
    if (!reached.insert(next).second) continue;
    auto file = find_embedded_file(next);
    ASSERT_TRUE(file) << next;
    // Static imports only: what loads on first use is not part of the first screen.
    static const std::regex dynamic(R"(\bimport\s*\()");
    std::string text(file->bytes);
    for (const auto& target : imports_of(next, std::regex_replace(text, dynamic, "")))
      pending.push_back(target);
  }
  EXPECT_LE(reached.size(), 3u) << "the page's entry loads " << reached.size() << " scripts";
}

TEST(EmbeddedFiles, TerminalLibraryIsServedUnderLib) {
  auto paths = embedded_file_paths();
  for (std::string_view p :
       {"lib/xterm.mjs", "lib/xterm.css", "lib/addon-fit.mjs", "lib/addon-search.mjs"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
    auto file = find_embedded_file(std::string("/") + std::string(p));
    ASSERT_TRUE(file) << p;
    EXPECT_FALSE(file->bytes.empty()) << p;
  }
  auto module = find_embedded_file("/lib/xterm.mjs");
  ASSERT_TRUE(module);
  EXPECT_EQ(module->mime, "text/javascript");
}

TEST(EmbeddedFiles, RootAndIndexAreThePage) {
  auto root = find_embedded_file("/");
  auto index = find_embedded_file("/index.html");
  ASSERT_TRUE(root);
  ASSERT_TRUE(index);
  EXPECT_EQ(root->bytes, index->bytes);
  EXPECT_EQ(index->mime, "text/html");
}

TEST(EmbeddedFiles, UnknownPathsAreNotFound) {
  for (std::string_view p : {"/no-such-file.js", "/index.htm", "/../index.html", "/INDEX.HTML",
                             "/lib/", "/lib/xterm.mjs/"})
    EXPECT_FALSE(find_embedded_file(p)) << p;
}

TEST(EmbeddedFiles, MimeTypePerExtension) {
  struct Case {
    std::string_view path, mime;
  } cases[] = {{"index.html", "text/html"},
               {"main.js", "text/javascript"},
               {"lib/xterm.mjs", "text/javascript"},
               {"styles.css", "text/css"},
               {"data.json", "application/json"},
               {"icons/icon-32.png", "image/png"},
               {"logo.svg", "image/svg+xml"},
               {"favicon.ico", "image/x-icon"},
               {"font.woff2", "font/woff2"},
               {"README", "application/octet-stream"},
               {"archive.tar.gz", "application/octet-stream"}};
  for (const auto& c : cases)
    EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}
