/*
 * Finds the agent's skills in the project and global agent directories, and deletes one on
 * request. scan_skills takes each real subdirectory of an agent directory's "skills" that holds
 * SKILL.md, and reads its front matter for a name and a description. get_skills puts the project
 * results before the global ones. delete_skill first checks the path with guard_path, lstat and a
 * comparison of its resolved parent. It then reopens the directories by descriptor and confirms
 * SKILL.md before removing the tree by name.
 */
#include "integrations/skills.hpp"

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "base/record_json.hpp"
#include "base/unicode.hpp"
#include "integrations/agent_config.hpp"
#include "integrations/dir_io.hpp"
#include "integrations/file_guard.hpp"

#include <cerrno>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

namespace mirevolt {
namespace fs = std::filesystem;

namespace {

// The byte limit passed to read_file: 4u << 20 is 4,194,304.
constexpr size_t kSkillFileMaxBytes = 4u << 20;

// A missing key and an empty value both give "", since no match returns an empty string.
std::string first_group(std::string_view text, const RE2& re) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &group)) return {};
  return std::string(trim_ascii(std::string_view(group.data(), group.size())));
}

std::string not_a_skill_text() {
  return "Failed to delete skill: not a skill directory";
}

} // namespace

ordered_json to_json(const SkillInfo& skill) {
  static constexpr auto kFields =
      std::tuple{field("name", &SkillInfo::name), field("description", &SkillInfo::description),
                 field("scope", &SkillInfo::scope), field("path", &SkillInfo::path)};
  return fields_to_json(skill, kFields);
}

FrontMatter parse_front_matter(std::string_view text) {
  // Without (?m), ^ anchors the block to the start of the text. (?s) lets the lazy .*? span lines
  // up to the first "\n---", so "---\nname: x\n---" captures "name: x".
  static const RE2 block(R"((?s)^---\s*\n(.*?)\n---)");
  // Within one line: an empty value must not take the next line.
  static const RE2 name(R"((?m)^name:[ \t]*(.*)$)");
  static const RE2 description(R"((?m)^description:[ \t]*(.*)$)");
  re2::StringPiece matter;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), block, &matter)) return {};
  std::string_view m(matter.data(), matter.size());
  return {first_group(m, name), first_group(m, description)};
}

std::vector<SkillInfo> scan_skills(const fs::path& agent_dir, std::string_view scope) {
  std::vector<SkillInfo> out;
  std::error_code ec;
  fs::directory_iterator it(agent_dir / "skills", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    // Links are not followed here, so a symlinked skill directory is not listed.
    if (it->symlink_status(ec2).type() != fs::file_type::directory) continue;
    fs::path file = it->path() / "SKILL.md";
    if (!fs::exists(file, ec2)) continue;
    auto r = read_file(file, kSkillFileMaxBytes);
    // A file that is unreadable or not valid UTF-8 is parsed as empty text. The name then falls
    // back to the directory name and the description is left empty.
    std::string text = r && is_valid_utf8(*r) ? std::move(*r) : std::string();
    FrontMatter fm = parse_front_matter(text);
    if (fm.name.empty()) fm.name = utf8_lossy(it->path().filename().string());
    out.push_back({fm.name, fm.description, std::string(scope), utf8_lossy(it->path().string())});
  }
  return out;
}

std::vector<SkillInfo> get_skills() {
  std::vector<SkillInfo> out = scan_skills(project_agent_dir(), "project");
  for (auto& s : scan_skills(global_agent_dir(), "global"))
    out.push_back(std::move(s));
  return out;
}

Status delete_skill(std::string_view path) {
  auto guarded = guard_path(path);
  if (!guarded) return failure(access_denied_text(path));
  struct stat st;
  // lstat looks at the given path itself, so a link standing at that path is seen as a link and
  // refused below.
  if (lstat(std::string(path).c_str(), &st) != 0) {
    if (errno == ENOENT) return failure("Skill directory not found: " + std::string(path));
    return failure("Failed to delete skill: " + os_error_text(errno));
  }
  // Only a real directory directly under one of the two "skills" directories.
  if (!S_ISDIR(st.st_mode) || guarded->relative.empty()) return failure(not_a_skill_text());
  fs::path parent = guarded->resolved.parent_path();
  bool under_skills = false;
  // Only a resolved parent that equals one of the two resolved "skills" directories passes, so
  // deeper nested directories are refused.
  for (const fs::path& dir : {project_agent_dir(), global_agent_dir()}) {
    auto skills = resolve_path((dir / "skills").string());
    if (skills && *skills == parent) under_skills = true;
  }
  if (!under_skills) return failure(not_a_skill_text());

  // From here on, work goes through descriptors opened beneath the guard root rather than through
  // the path string.
  auto skills_fd = open_dir_beneath(guarded->root, guarded->relative.parent_path(), false);
  if (!skills_fd) return failure("Failed to delete skill: " + skills_fd.error());
  std::string name = guarded->relative.filename().string();
  UniqueFd skill_fd(
      openat(skills_fd->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!skill_fd) return failure(not_a_skill_text());
  // With flag 0, fstatat follows a SKILL.md link. The file must exist for the delete to go ahead.
  if (fstatat(skill_fd.get(), "SKILL.md", &st, 0) != 0) return failure(not_a_skill_text());
  // The tree is removed by name relative to the skills directory's descriptor.
  if (Status removed = remove_tree_at(skills_fd->get(), name); !removed)
    return failure("Failed to delete skill: " + removed.error());
  return {};
}

} // namespace mirevolt
