/*
 * Normalizes paths so recorded working directories can be compared with a workspace folder.
 * Backslashes become "/", trailing slashes go, and keys are lower-cased. A folder's key and
 * component count form a FolderScope, which cwd_in_scope uses for containment and project_in_scope
 * uses to cut off the folder's leading components. first_chars and reduce_backslash_pairs are text
 * helpers used elsewhere.
 */
#include "core/sessions/scope.hpp"

#include "base/paths.hpp"
#include "base/unicode.hpp"

#include <clocale>
#include <cwctype>
#include <filesystem>
#include <locale.h>

namespace mirevolt {

namespace {} // namespace

// "C:\\ws\\" gives "C:/ws", and "/" gives "" because every trailing slash is removed.
std::string slash_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (!out.empty() && out.back() == '/')
    out.pop_back();
  return out;
}

std::string reduce_backslash_pairs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Pairs are taken left to right, one at a time: four backslashes give two, and three also give
    // two.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

std::string first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t k = 0; k < count && i < text.size(); ++k) {
    char32_t cp;
    size_t n = utf8_decode(text, i, cp);
    // An undecodable byte counts as one character, so the loop always advances.
    i += n ? n : 1;
  }
  return std::string(text.substr(0, i));
}

namespace {
size_t component_count(std::string_view path) {
  size_t count = 0;
  bool in = false;
  // Counts runs of characters other than "/", so repeated slashes add no empty components: "/a//b"
  // gives 2.
  for (char c : path) {
    if (c == '/')
      in = false;
    else if (!in)
      in = true, ++count;
  }
  return count;
}
} // namespace

FolderScope folder_scope(std::string_view folder) {
  FolderScope scope;
  scope.key = unicode_lower(slash_path(folder));
  scope.depth = component_count(scope.key);
  return scope;
}

bool cwd_in_scope(std::string_view cwd, const FolderScope& scope) {
  std::string key = unicode_lower(slash_path(cwd));
  if (key.empty()) return false;
  return path_is_within(std::filesystem::path(key), std::filesystem::path(scope.key));
}

std::string project_in_scope(std::string_view cwd, const FolderScope& scope) {
  // Uses the path before lower-casing so the project keeps its case. For scope "/home/u/ws" (depth
  // 3), the cwd "/home/u/ws/app/x" gives "app/x", and "/home/u/ws" itself gives "(root)".
  std::string n = slash_path(cwd);
  // Skip as many components as the folder has; lower-casing never moves a "/".
  size_t pos = 0;
  for (size_t k = 0; k < scope.depth; ++k) {
    while (pos < n.size() && n[pos] == '/')
      ++pos;
    while (pos < n.size() && n[pos] != '/')
      ++pos;
  }
  while (pos < n.size() && n[pos] == '/')
    ++pos;
  if (pos >= n.size()) return "(root)";
  return n.substr(pos);
}

} // namespace mirevolt
