// The built-in skills under configs/skills: each loads, sits in the folder
// of its category, carries the keys the skill list shows, and every skill a
// built-in role allows exists.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/skill/loader.h"
#include "internal/skill/resources.h"
#include "pkg/core/json.h"

#if !defined(TALVERON_SKILL_TEMPLATES_DIR) || !defined(TALVERON_AGENT_TEMPLATES_DIR)
#error "TALVERON_SKILL_TEMPLATES_DIR and TALVERON_AGENT_TEMPLATES_DIR must name configs/skills and configs/agents"
#endif

namespace talveron::skill {
namespace {

namespace fs = std::filesystem;

// The table below is exact: adding, moving or renaming a built-in skill, or changing the files in
// its resource folders, means changing its row too.
TEST(BuiltinSkillsTest, AllLoadWithTheirKeysAndScripts) {
  LoadResult loaded = LoadDir(TALVERON_SKILL_TEMPLATES_DIR);
  // Reported without stopping, so a skill that fails to load shows its own error before the count
  // check below ends the test.
  for (const core::Error& e : loaded.errors) ADD_FAILURE() << e.Message();
  // name -> category, and the scripts each ships.
  const std::map<std::string, std::pair<std::string, std::set<std::string>>> want = {
      {"data-profile", {"data", {"scripts/profile.py"}}},
      {"artifact-usage", {"general", {}}},
      {"echo-guide", {"general", {}}},
      {"depalletizing-robot-task", {"robot", {}}},
      {"talveron-diagnostics", {"system", {"scripts/diagnose.py"}}},
      {"depalletizing-workflow-planning", {"workflow", {}}},
  };
  // The loop goes over loaded skills only, so a row of the table that never loaded shows up here
  // and not there.
  ASSERT_EQ(loaded.skills.size(), want.size());
  for (const Skill& s : loaded.skills) {
    auto it = want.find(s.name);
    ASSERT_NE(it, want.end()) << s.name;
    EXPECT_EQ(s.category, it->second.first) << s.name;
    EXPECT_EQ(fs::path(s.dir).filename(), s.name);
    // For a dir ending in data/data-profile the last part must be the name, data-profile, and the
    // part above it the category, data.
    EXPECT_EQ(fs::path(s.dir).parent_path().filename(), s.category) << s.name;
    EXPECT_FALSE(s.description.empty()) << s.name;
    EXPECT_FALSE(s.when_to_use.empty()) << s.name;
    EXPECT_FALSE(s.body.empty()) << s.name;
    ASSERT_TRUE(s.extensions) << s.name;
    const core::Json& tags = (*s.extensions)["tags"];
    ASSERT_TRUE(tags.is_array()) << s.name;
    EXPECT_FALSE(tags.empty()) << s.name;
    for (const core::Json& t : tags) EXPECT_TRUE(t.is_string()) << s.name;

    // Paths come back relative to the skill folder, such as scripts/profile.py. The sets must be
    // equal, so a stray file beside the script fails the test, and an empty set demands that no
    // resource is found.
    auto resources = ListResources(s);
    ASSERT_TRUE(resources) << resources.error().Message();
    std::set<std::string> paths;
    for (const ResourceInfo& r : *resources) paths.insert(r.path);
    EXPECT_EQ(paths, it->second.second) << s.name;
  }
}

TEST(BuiltinSkillsTest, EveryAllowedSkillOfTheRolesExists) {
  std::set<std::string> names;
  // Load errors are not looked at here: a skill that fails to load is missing from the names, and
  // so fails for each role that allows it.
  for (const Skill& s : LoadDir(TALVERON_SKILL_TEMPLATES_DIR).skills) names.insert(s.name);
  int allowed = 0;
  for (const auto& entry : fs::directory_iterator(TALVERON_AGENT_TEMPLATES_DIR)) {
    const fs::path role = entry.path() / "role.yaml";
    // Plain files and folders without a role.yaml are passed over.
    if (!fs::exists(role)) continue;
    YAML::Node doc = YAML::LoadFile(role.string());
    for (const YAML::Node& name : doc["skills"]["allowlist"]) {
      ++allowed;
      EXPECT_TRUE(names.contains(name.as<std::string>())) << role << ": " << name.as<std::string>();
    }
  }
  // Guards against an empty pass: if no role listed a skill, the check inside the loop would never
  // have run.
  EXPECT_GT(allowed, 0);
}

}  // namespace
}  // namespace talveron::skill
