#pragma once
// The agent's skills: one directory per skill under an agent directory's "skills", each with a
// "SKILL.md" whose front matter names and describes it.
#include "base/json.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevolt {

struct SkillInfo {
  std::string name;
  std::string description;
  std::string scope;
  std::string path; // the skill's directory
};
ordered_json to_json(const SkillInfo& skill);

struct FrontMatter {
  std::string name;
  std::string description;
};
// The "name:" and "description:" lines of a leading "---" block, each read within its line.
FrontMatter parse_front_matter(std::string_view text);

std::vector<SkillInfo> scan_skills(const std::filesystem::path& agent_dir, std::string_view scope);
// The project's skills, then the global ones.
std::vector<SkillInfo> get_skills();

// Removes a skill directory: a real directory directly under the global or project "skills"
// directory that holds "SKILL.md". The error text on refusal or failure.
Status delete_skill(std::string_view path);

} // namespace mirevolt
