/*
 * Case-insensitive path scoping for session records. A folder and a working directory are
 * normalized alike: backslashes become slashes, trailing slashes go, and the text is lower-cased
 * code point by code point before being compared as paths. project_in_scope then cuts the folder's
 * component count off the original-case directory to name the project. The private decoder is
 * strict, so invalid bytes pass through unchanged.
 */
#include "core/session_scope.hpp"

#include "base/paths.hpp"

#include <clocale>
#include <cwctype>
#include <filesystem>
#include <locale.h>

namespace mirevolt {

namespace {

locale_t utf8_locale() {
  // Made once per process and never freed; null when neither locale exists, and then only ASCII is
  // lowered.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Decodes one UTF-8 sequence at s[i]; 0 length when invalid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0)
    len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    len = 4, cp = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of s counts as invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0 with length 2
  // and so returns 0.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

} // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (!n) {
      // An invalid byte is copied as is and counts as one byte.
      out += s[i++];
      continue;
    }
    if (cp == 0x130) { // capital I with dot: "i" and a combining dot above
      out += "i\xCC\x87";
    } else {
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      encode(lower, out);
    }
    i += n;
  }
  return out;
}

std::string slash_path(std::string_view path) {
  // For "C:\Users\me\" this gives "C:/Users/me"; "/" alone becomes empty.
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
    // Each doubled backslash becomes one: three backslashes in a row come out as two.
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

std::string first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t k = 0; k < count && i < text.size(); ++k) {
    char32_t cp;
    size_t n = decode(text, i, cp);
    // An invalid byte counts as one character, so the loop always advances.
    i += n ? n : 1;
  }
  return std::string(text.substr(0, i));
}

namespace {
size_t component_count(std::string_view path) {
  size_t count = 0;
  bool in = false;
  // Counts runs of non-slash bytes: "/home//me/" has 2.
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
  // An empty directory, as from a log that names none, is never in scope.
  if (key.empty()) return false;
  // Both sides were lower-cased the same way, so case differences do not matter.
  return path_is_within(std::filesystem::path(key), std::filesystem::path(scope.key));
}

std::string project_in_scope(std::string_view cwd, const FolderScope& scope) {
  // Works on the original-case text so the project keeps its own spelling. With folder "/Home/Me"
  // (depth 2) and cwd "/home/me/work/app" it returns "work/app"; a cwd equal to the folder gives
  // "(root)".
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
