/*
 * Exercises the workspace file listing, a depth-first walk that puts each directory and its
 * subtree before the plain files at the same level. Names sort case-insensitively, and skipped or
 * hidden directories are left out. Directories below depth four are not entered, and output stops
 * at 500 entries. names_at turns a list into "depth:name" strings, so one assertion compares a
 * whole order.
 */
#include "core/projects/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using mirevolt::testing::TempDir;

namespace mirevolt {
namespace {

std::vector<std::string> names_at(const std::vector<FileEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    out.push_back(std::to_string(e.depth) + ":" + e.name);
  return out;
}

TEST(WorkspaceFiles, MissingOrFileRootGivesNothing) {
  TempDir t;
  t.write("f", "x");
  EXPECT_TRUE(list_workspace_files((t / "f").string()).empty());
  EXPECT_TRUE(list_workspace_files((t / "none").string()).empty());
  EXPECT_TRUE(list_workspace_files("").empty());
}

// Directories alpha, Build2, src and Zeta sort ignoring case, and each is followed by its subtree;
// inside src, the directory b precedes main.rs. The files .env and README.md come last.
// node_modules, build and the hidden .github directory are absent. Build2 is kept because only
// exact names are skipped.
TEST(WorkspaceFiles, DirectoriesWithSubtreesFirstThenFilesHiddenFilesListed) {
  TempDir t;
  t.write(".env", "A=1");
  t.write("README.md", "# hi");
  t.write("src/main.rs", "fn main() {}");
  t.write("src/b/x.txt", "");
  t.write("Zeta/z.txt", "");
  t.write("alpha/a.txt", "");
  t.write(".github/workflows/ci.yml", "");
  t.write("node_modules/m/index.js", "");
  t.write("build/out.o", "");
  t.write("Build2/k", "");

  auto list = list_workspace_files(t.path().string());
  EXPECT_EQ(names_at(list), (std::vector<std::string>{
                                "0:alpha", "1:a.txt", "0:Build2", "1:k", "0:src", "1:b", "2:x.txt",
                                "1:main.rs", "0:Zeta", "1:z.txt", "0:.env", "0:README.md"}));
  // Index 4 is src in the expected order. Directories carry an empty extension, and so does .env,
  // whose only dot leads the name.
  const FileEntry& src = list[4];
  EXPECT_TRUE(src.isDir);
  EXPECT_EQ(src.path, (t / "src").string());
  EXPECT_EQ(src.extension, "");
  const FileEntry& env = list[10];
  EXPECT_FALSE(env.isDir);
  EXPECT_EQ(env.extension, "");
  EXPECT_EQ(list[7].extension, "rs");

  // Keys are collected in iteration order, so the JSON field order is fixed and not only the set
  // of keys.
  auto j = to_json(list[7]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "path", "isDir", "depth", "extension", "sizeKb"}));
}

TEST(WorkspaceFiles, DepthLimitListsDepthFourDirectoriesWithoutEnteringThem) {
  TempDir t;
  t.write("a/b/c/d/e/f/deep.txt", "");
  auto list = list_workspace_files(t.path().string());
  // Entries a (depth 0) through e (depth 4) are listed, but e is not entered, so f and deep.txt
  // never appear.
  EXPECT_EQ(names_at(list), (std::vector<std::string>{"0:a", "1:b", "2:c", "3:d", "4:e"}));
}

TEST(WorkspaceFiles, AtMostFiveHundredEntries) {
  TempDir t;
  // Thirty directories, each with twenty files, give 630 entries. Fifty top-level files bring the
  // total to 680, well past the cap.
  for (int d = 0; d < 30; ++d)
    for (int f = 0; f < 20; ++f)
      t.write("d" + std::to_string(100 + d) + "/f" + std::to_string(100 + f), "");
  for (int f = 0; f < 50; ++f)
    t.write("top" + std::to_string(100 + f), "");
  auto list = list_workspace_files(t.path().string());
  ASSERT_EQ(list.size(), 500u);
  // 23 full directories (21 entries each) = 483, then the 24th directory and 16 of its files.
  EXPECT_EQ(list[483].name, "d123");
  // Entries 484 to 499 are sixteen files of d123, from f100 through f115.
  EXPECT_EQ(list[499].name, "f115");
}

TEST(WorkspaceFiles, SelectionStaysExactInLargeDirectories) {
  TempDir t;
  // Files are written in descending order, and the expected result is the 500 smallest names,
  // f1000 to f1499. The cap must therefore apply after the whole directory is sorted.
  for (int f = 999; f >= 0; --f)
    t.write("f" + std::to_string(1000 + f), "");
  auto list = list_workspace_files(t.path().string());
  ASSERT_EQ(list.size(), 500u);
  for (size_t i = 0; i < list.size(); ++i)
    EXPECT_EQ(list[i].name, "f" + std::to_string(1000 + i));
}

// 1023 bytes gives 0 KB and 1024 bytes gives 1, so sizeKb is truncated whole kilobytes. A
// directory link appears as a non-directory and is not entered. A file link reports its target's
// size, and a dangling link is still listed, with size 0.
TEST(WorkspaceFiles, SizesAndSymlinks) {
  TempDir t;
  t.write("small.bin", std::string(1023, 'a'));
  t.write("one.bin", std::string(1024, 'a'));
  t.write("real/inner.txt", "");
  fs::create_directory_symlink(t / "real", t / "link");
  fs::create_symlink(t / "one.bin", t / "filelink");
  fs::create_symlink(t / "nowhere", t / "dangling");
  auto list = list_workspace_files(t.path().string());
  EXPECT_EQ(names_at(list),
            (std::vector<std::string>{"0:real", "1:inner.txt", "0:dangling", "0:filelink", "0:link",
                                      "0:one.bin", "0:small.bin"}));
  auto find = [&](std::string_view n) {
    for (const auto& e : list)
      if (e.name == n) return e;
    return FileEntry{};
  };
  EXPECT_EQ(find("small.bin").sizeKb, 0u);
  EXPECT_EQ(find("one.bin").sizeKb, 1u);
  EXPECT_EQ(find("one.bin").extension, "bin");
  EXPECT_EQ(find("filelink").sizeKb, 1u);
  EXPECT_FALSE(find("link").isDir);
  EXPECT_EQ(find("dangling").sizeKb, 0u);
}

} // namespace
} // namespace mirevolt
