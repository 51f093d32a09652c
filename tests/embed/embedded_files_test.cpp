#include "embed/embedded_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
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

} // namespace

TEST(EmbeddedFiles, EveryFrontEndFileIsPresentAndByteEqual) {
  fs::path root = fs::path(mirevolt::testing::source_dir()) / "frontend";
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string url = "/" + fs::relative(entry.path(), root).generic_string();
    auto file = find_embedded_file(url);
    ASSERT_TRUE(file) << url;
    EXPECT_EQ(file->bytes, slurp(entry.path())) << url;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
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
