/*
 * Tests skill handling in the agent config. parse_front_matter reads name and description from a
 * leading `---` block. get_skills_cmd lists skill directories from the workspace and then from the
 * home config. delete_skill_cmd removes a directory only when it holds SKILL.md inside a skills
 * folder. Each test builds an AgentEnv with workspace, home and outside roots, calls commands
 * through TestApp, and then checks both the answer and what is left on disk.
 */
#include "agent_env.hpp"
#include "integrations/skills.hpp"

#include <gtest/gtest.h>

namespace mirevolt::testing {
namespace {

// Front matter counts only when the very first line is `---`. Values are trimmed on both sides and
// a trailing CR is dropped. A key with nothing after its colon gives an empty value, not the
// following line.
TEST(FrontMatter, ReadsNameAndDescriptionWithinTheirLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_name;
    std::string want_description;
  };
  std::vector<Case> cases = {
      {"blanks trimmed", "---\nname: tidy   \ndescription:   does things  \n---\nbody", "tidy",
       "does things"},
      {"no front matter", "# Title\nname: x\n", "", ""},
      {"no name line", "---\ndescription: d\n---\n", "", "d"},
      {"blank first line", "\n---\nname: late\n---\n", "", ""},
      {"empty name does not take the next line", "---\nname:\ndescription: d\n---\n", "", "d"},
      {"empty description", "---\nname: n\ndescription:   \nauthor: a\n---\n", "n", ""},
      {"CRLF lines", "---\r\nname: crlf\r\ndescription: w\r\n---\r\n", "crlf", "w"},
  };
  for (const auto& c : cases) {
    FrontMatter fm = parse_front_matter(c.text);
    EXPECT_EQ(fm.name, c.want_name) << c.name;
    EXPECT_EQ(fm.description, c.want_description) << c.name;
  }
}

// review/SKILL.md names itself same, and plain has a SKILL.md with no front matter. Neither
// no-skill-file nor the stray SKILL.md at the skills root may be listed. The global folder holds a
// second skill named same, plus a link to a skill outside both roots.
TEST(Skills, ListsProjectSkillsThenGlobalOnes) {
  AgentEnv env;
  TestApp app;
  fs::path project = env.ws / ".claude" / "skills";
  fs::path global = env.home / ".claude" / "skills";
  AgentEnv::write(project / "review" / "SKILL.md", "---\nname: same\ndescription: p\n---\n");
  AgentEnv::write(project / "plain" / "SKILL.md", "no front matter");
  fs::create_directories(project / "no-skill-file");
  AgentEnv::write(project / "SKILL.md", "---\nname: stray\n---\n");
  AgentEnv::write(global / "g" / "SKILL.md", "---\nname: same\ndescription: g\n---\n");
  AgentEnv::write(env.outside / "linked" / "SKILL.md", "---\nname: linked\n---\n");
  // This link leads outside the workspace and home; the size check of 3 below shows it is not
  // listed.
  fs::create_directory_symlink(env.outside / "linked", global / "link");

  Answer a = app.call("get_skills_cmd");
  ASSERT_TRUE(a.is_ok()) << a.error;
  std::vector<std::string> project_names;
  for (const auto& s : a.value)
    if (s["scope"] == "project") project_names.push_back(s["name"]);
  // Order inside the project scope is not asserted, so the names are sorted first. plain is listed
  // under its directory name because it has no front matter.
  std::sort(project_names.begin(), project_names.end());
  EXPECT_EQ(project_names, (std::vector<std::string>{"plain", "same"}));
  ASSERT_EQ(a.value.size(), 3u) << a.value.dump();
  // Project entries come before global ones, so the global skill is last. A name shared with a
  // project skill is kept in both scopes. Keys keep the order name, description, scope, path, and
  // path is the skill directory rather than its SKILL.md.
  EXPECT_EQ(a.value[2].dump(), ordered_json({{"name", "same"},
                                             {"description", "g"},
                                             {"scope", "global"},
                                             {"path", (global / "g").string()}})
                                   .dump());
}

TEST(Skills, DeleteRemovesOnlyASkillDirectory) {
  AgentEnv env;
  TestApp app;
  fs::path skills = env.ws / ".claude" / "skills";
  AgentEnv::write(skills / "doomed" / "SKILL.md", "---\nname: doomed\n---\n");
  AgentEnv::write(skills / "doomed" / "nested" / "deep.txt", "x");
  AgentEnv::write(env.outside / "keep.txt", "keep");
  fs::create_symlink(env.outside / "keep.txt", skills / "doomed" / "nested" / "out-link");
  fs::create_directory_symlink(env.outside, skills / "doomed" / "dir-link");
  AgentEnv::write(env.outside / "victim" / "SKILL.md", "x");
  fs::create_directory_symlink(env.outside / "victim", skills / "linked");
  AgentEnv::write(env.ws / "inside" / "SKILL.md", "x");
  fs::create_directory_symlink(env.ws / "inside", skills / "alias");
  fs::create_directories(skills / "no-skill-file");
  AgentEnv::write(env.ws / "project" / "SKILL.md", "x");
  AgentEnv::write(env.home / ".claude" / "settings.json", "{}");

  std::string not_skill = "Failed to delete skill: not a skill directory";
  struct Case {
    fs::path path;
    std::string error;
  };
  // Roots, config folders, plain folders and a link inside the workspace are refused as not skill
  // directories. A link leading out and a path outside are denied by path, and an absent name
  // reports not found.
  std::vector<Case> refused = {
      {env.ws, not_skill},
      {env.home / ".claude", not_skill},
      {env.ws / ".claude", not_skill},
      {skills, not_skill},
      {env.ws / "project", not_skill},
      {skills / "no-skill-file", not_skill},
      {skills / "alias", not_skill},
      {skills / "linked",
       "Access denied: path outside workspace or agent config: " + (skills / "linked").string()},
      {env.home / ".claude" / "settings.json", not_skill},
      {env.outside / "victim", "Access denied: path outside workspace or agent config: " +
                                   (env.outside / "victim").string()},
      {skills / "ghost", "Skill directory not found: " + (skills / "ghost").string()},
  };
  for (const auto& c : refused) {
    Answer a = app.call("delete_skill_cmd", {{"path", c.path.string()}});
    EXPECT_EQ(a.error, c.error) << c.path;
  }
  // None of the refused calls may have removed anything.
  EXPECT_TRUE(fs::exists(env.ws / "project" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(env.outside / "victim" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(env.home / ".claude" / "settings.json"));
  EXPECT_TRUE(fs::exists(skills / "no-skill-file"));
  EXPECT_TRUE(fs::exists(env.ws / "inside" / "SKILL.md"));

  // doomed holds a link to a file and a link to the whole outside root. Deleting it must remove
  // the links themselves, so keep.txt and victim survive.
  Answer ok = app.call("delete_skill_cmd", {{"path", (skills / "doomed").string()}});
  ASSERT_TRUE(ok.is_ok()) << ok.error;
  EXPECT_TRUE(ok.value.is_null());
  // symlink_status checks the entry itself, so a leftover dangling link would still count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills / "doomed")));
  EXPECT_EQ(AgentEnv::read(env.outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(env.outside / "victim" / "SKILL.md"));

  // A skill in the home config's skills folder can be deleted too.
  AgentEnv::write(env.home / ".claude" / "skills" / "g" / "SKILL.md", "x");
  ASSERT_TRUE(
      app.call("delete_skill_cmd", {{"path", (env.home / ".claude" / "skills" / "g").string()}})
          .is_ok());
  EXPECT_FALSE(fs::exists(env.home / ".claude" / "skills" / "g"));
}

} // namespace
} // namespace mirevolt::testing
