/*
 * Finds known dependency manifests in a project directory and counts the dependencies each one
 * declares. dependency_files probes fixed filenames and reads each one present through read_text.
 * It hands the text to a counter for that format: JSON parsing for package.json, counting lines
 * per section for Cargo.toml, and line rules for requirements.txt and go.mod. A manifest that
 * exists but can't be read, is over 16 MiB or is not valid UTF-8 is still listed, with a count of
 * 0.
 */
#include "core/projects/info_deps.hpp"

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/record_json.hpp"
#include "core/projects/text.hpp"

#include <optional>
#include <re2/re2.h>

namespace fs = std::filesystem;

namespace mirevolt {
namespace {

constexpr size_t kMaxManifestBytes = 16u << 20;

std::optional<std::string> read_text(const fs::path& p) {
  auto r = read_file(p, kMaxManifestBytes);
  if (!r || !is_valid_utf8(*r)) return std::nullopt;
  return std::move(*r);
}

// An error while checking counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Start and end offsets of the first match of `re` at or after `from`.
std::optional<std::pair<size_t, size_t>> find_from(const RE2& re, std::string_view text,
                                                   size_t from) {
  re2::StringPiece m;
  // A `from` past the end yields nothing; the start offset is recovered from where the match lies
  // inside `text`.
  if (from > text.size() || !re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                                      RE2::UNANCHORED, &m, 1))
    return std::nullopt;
  size_t start = static_cast<size_t>(m.data() - text.data());
  return std::pair{start, start + m.size()};
}

} // namespace

ordered_json to_json(const DependencyFile& d) {
  static constexpr auto kFields = std::tuple{field("filename", &DependencyFile::filename),
                                             field("depCount", &DependencyFile::depCount)};
  return fields_to_json(d, kFields);
}

uint32_t count_package_json_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return 0;
  uint32_t count = 0;
  for (const char* key : {"dependencies", "devDependencies"}) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_object()) count += static_cast<uint32_t>(it->size());
  }
  return count;
}

uint32_t count_cargo_text(std::string_view text) {
  // A header is a line starting with [dependencies] or [dev-dependencies], optionally with a
  // dotted suffix such as [dependencies.serde].
  static const RE2 kHeader(R"((?m)^\[(dev-)?dependencies(\.[^\]]+)?\])");
  static const RE2 kAnySection(R"((?m)^\[)");
  std::vector<std::pair<size_t, size_t>> headers;
  for (size_t from = 0; auto m = find_from(kHeader, text, from);) {
    headers.push_back(*m);
    // Advancing at least one byte keeps an empty match from looping forever.
    from = m->second > m->first ? m->second : m->first + 1;
  }
  uint32_t count = 0;
  for (size_t i = 0; i < headers.size(); ++i) {
    // A section body runs from the end of its header to the next dependency header, or, for the
    // last header, to the next line opening with '['.
    size_t begin = headers[i].second;
    size_t end = text.size();
    if (i + 1 < headers.size())
      end = headers[i + 1].first;
    else if (auto next = find_from(kAnySection, text, begin))
      end = next->first;
    for_each_line(text.substr(begin, end - begin), [&](std::string_view line) {
      // Entry lines are non-blank, are neither comments nor headers, and contain '='. Example:
      // "[dependencies]\nserde = \"1\"\n# note\n\n[dev-dependencies]\nrand =
      // \"0.8\"\n[features]\nx = []" gives 2.
      line = trim_unicode(line);
      if (!line.empty() && line[0] != '#' && line[0] != '[' &&
          line.find('=') != std::string_view::npos)
        ++count;
      return true;
    });
  }
  return count;
}

uint32_t count_cargo_dependencies(const fs::path& manifest) {
  auto text = read_text(manifest);
  return text ? count_cargo_text(*text) : 0;
}

uint32_t count_requirements_text(std::string_view text) {
  uint32_t count = 0;
  for_each_line(text, [&](std::string_view line) {
    line = trim_unicode(line);
    // Lines starting with '-' are pip options such as -r or -e.
    if (!line.empty() && line[0] != '#' && line[0] != '-') ++count;
    return true;
  });
  return count;
}

uint32_t count_go_mod_text(std::string_view text) {
  uint32_t count = 0;
  bool in_block = false;
  for_each_line(text, [&](std::string_view line) {
    line = trim_unicode(line);
    // Example: "require (\n a v1\n b v2\n)\nrequire c v3" counts 3, two block lines and one
    // single-line require.
    if (line.starts_with("require (")) {
      in_block = true;
    } else if (in_block) {
      if (line == ")")
        in_block = false;
      else if (!line.empty())
        ++count;
    } else if (line.starts_with("require ") && line.find('(') == std::string_view::npos) {
      ++count;
    }
    return true;
  });
  return count;
}

std::vector<DependencyFile> dependency_files(const fs::path& dir) {
  std::vector<DependencyFile> out;
  // The checks run in output order: package.json, then one Cargo.toml, then requirements.txt, then
  // go.mod.
  if (fs::path p = dir / "package.json"; present(p)) {
    auto text = read_text(p);
    out.push_back({"package.json", text ? count_package_json_text(*text) : 0});
  }
  bool has_cargo = false;
  if (fs::path p = dir / "Cargo.toml"; present(p)) {
    has_cargo = true;
    out.push_back({"Cargo.toml", count_cargo_dependencies(p)});
  }
  // The src-tauri manifest is checked only when the directory itself has no Cargo.toml, and it is
  // reported under its relative name.
  if (fs::path p = dir / kDesktopShellDir / "Cargo.toml"; !has_cargo && present(p))
    out.push_back({std::string(kDesktopShellDir) + "/Cargo.toml", count_cargo_dependencies(p)});
  if (fs::path p = dir / "requirements.txt"; present(p)) {
    auto text = read_text(p);
    out.push_back({"requirements.txt", text ? count_requirements_text(*text) : 0});
  }
  if (fs::path p = dir / "go.mod"; present(p)) {
    auto text = read_text(p);
    out.push_back({"go.mod", text ? count_go_mod_text(*text) : 0});
  }
  return out;
}

} // namespace mirevolt
