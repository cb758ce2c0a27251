// Reading and checking skill directories: the SKILL.md checks in their
// order, Python references and requirements.lock.
#include "internal/pilot/skills/definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/pilot/skills/skills_testing.h"

namespace talveron::pilot::skills {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The text appended after the manifest is the body. Its first line starts with dashes but is
// longer than "---", and its second is broken YAML, so the load succeeds only if the body is never
// parsed. colour inside runtime and applicable_models at the top level are the unknown keys.
TEST(LoadSkillDefinition, ReadsTheFrontMatterAndIgnoresUnknownKeysAndTheBody) {
  TestFolder dir;
  SkillFiles files = ValidSkillFiles("pick", "1.0.0");
  files["SKILL.md"] = SkillManifestText("pick", "1.0.0",
                                        "  python: \"3.11\"\n"
                                        "  controllers:\n"
                                        "    grip: flow.pick:Grip\n"
                                        "  colour: red\n",
                                        "applicable_models: [ur5]\n") +
                      "----- this line closes nothing\n: not yaml [\n";
  WriteSkillFiles(dir.path(), files);

  auto def = LoadSkillDefinition(dir.path().string());
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->name, "pick");
  EXPECT_EQ(def->description, "Picks a cup from the table.");
  EXPECT_EQ(def->category, "robot_skill");
  EXPECT_EQ(def->version, "1.0.0");
  EXPECT_EQ(def->runtime.api_version, 1);
  EXPECT_EQ(def->runtime.python, "3.11");
  EXPECT_EQ(def->runtime.entrypoint, "flow.pick:run");
  EXPECT_EQ(def->runtime.stop_entrypoint, "flow.pick:stop");
  EXPECT_EQ(def->runtime.input_model, "models:Input");
  EXPECT_EQ(def->runtime.state_model, "models:State");
  EXPECT_EQ(def->runtime.result_model, "models:Result");
  EXPECT_EQ(def->runtime.controllers, (std::map<std::string, std::string>{{"grip", "flow.pick:Grip"}}));
  // ASSERT rather than EXPECT, because indexing an empty vector on the next line would be
  // undefined behaviour.
  ASSERT_EQ(def->required_actions.size(), 1u);
  // Key() joins type and schema version with "@", so this one string checks both fields.
  EXPECT_EQ(def->required_actions[0].Key(), "move_arm@1");
  ASSERT_EQ(def->stop_actions.size(), 1u);
  EXPECT_EQ(def->stop_actions[0].Key(), "stop_arm@2");
  EXPECT_EQ(def->directory, dir.path().string());
}

// Each case starts from files that load and breaks one thing, so the message shows which check
// caught it. The whole message is compared, since these texts are what a caller gets to see.
TEST(LoadSkillDefinition, RefusesWithTheTextOfTheFirstFailingCheck) {
  const std::string good = SkillManifestText("pick", "1.0.0");
  // Works on a fresh copy of good each time, so changes never add up between cases. It changes the
  // first match only. If from is not found, the EXPECT names it before std::string::replace throws
  // std::out_of_range on npos.
  auto replace = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string label;
    std::string manifest;
    // An empty function, written nullptr in the table, leaves the files as ValidSkillFiles made
    // them. It runs after the manifest is put in place, so it can add or erase files beside it.
    std::function<void(SkillFiles&)> change;
    std::string want;  // the whole text; prefix when it ends with "…"
  };
  // The first cases sit on the edges of the front matter checks: "---" without its newline is no
  // opening at all, while "---\n" opens and is then reported as not closed. "schema_version: 2"
  // belongs to stop_arm, so that case tests the stop actions, and "  - type: move_arm" tests the
  // required ones. In "a package is no module", flow/__init__.py exists, yet flow:run is still
  // refused.
  const Case cases[] = {
      {"carriage returns", replace("---\n", "---\r\n"), nullptr, "SKILL.md must start with YAML frontmatter"},
      {"byte order mark", "\xEF\xBB\xBF" + good, nullptr, "SKILL.md must start with YAML frontmatter"},
      {"too short", "---", nullptr, "SKILL.md must start with YAML frontmatter"},
      {"only the opening", "---\n", nullptr, "SKILL.md frontmatter is not closed"},
      {"never closed", "---\nname: pick\ncategory: robot_skill\n", nullptr, "SKILL.md frontmatter is not closed"},
      {"category Robot_Skill", replace("category: robot_skill", "category: Robot_Skill"), nullptr,
       "name, category=robot_skill and version are required"},
      {"empty version", replace("version: \"1.0.0\"", "version: \"\""), nullptr,
       "name, category=robot_skill and version are required"},
      {"api_version 2", replace("api_version: 1", "api_version: 2"), nullptr,
       "runtime api_version=1, entrypoint and stop_entrypoint are required"},
      {"no stop entry", replace("  stop_entrypoint: flow.pick:stop\n", ""), nullptr,
       "runtime api_version=1, entrypoint and stop_entrypoint are required"},
      {"no state model", replace("  state_model: models:State\n", ""), nullptr,
       "input, state and result models are required"},
      {"entrypoint without colon", replace("entrypoint: flow.pick:run", "entrypoint: pick"), nullptr,
       "invalid Python reference \"pick\""},
      {"empty module", replace("entrypoint: flow.pick:run", "entrypoint: \":run\""), nullptr,
       "invalid Python reference \":run\""},
      {"empty attribute", replace("entrypoint: flow.pick:run", "entrypoint: \"pick:\""), nullptr,
       "invalid Python reference \"pick:\""},
      {"module file missing", replace("input_model: models:Input", "input_model: flow.place:Input"), nullptr,
       "Python reference \"flow.place:Input\" cannot be loaded: stat …"},
      {"a package is no module", replace("entrypoint: flow.pick:run", "entrypoint: flow:run"),
       [](SkillFiles& f) { f["flow/__init__.py"] = ""; }, "Python reference \"flow:run\" cannot be loaded: …"},
      {"controller", SkillManifestText("pick", "1.0.0", "  controllers:\n    grip: grip\n"), nullptr,
       "invalid Python reference \"grip\""},
      {"no stop actions", replace("stop_actions:\n  - type: stop_arm\n    schema_version: 2\n", "stop_actions: []\n"),
       nullptr, "required_actions and stop_actions cannot be empty"},
      {"schema version 0", replace("schema_version: 2", "schema_version: 0"), nullptr,
       "action type and positive schema_version are required"},
      {"action without type", replace("  - type: move_arm\n", "  - type: \"\"\n"), nullptr,
       "action type and positive schema_version are required"},
      {"no requirements.lock", good, [](SkillFiles& f) { f.erase("requirements.lock"); },
       "requirements.lock is required: stat …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so that a file added by one, such as flow/__init__.py, cannot
    // change the result of the next.
    TestFolder dir;
    SkillFiles files = ValidSkillFiles("pick", "1.0.0");
    files["SKILL.md"] = c.manifest;
    if (c.change) c.change(files);
    WriteSkillFiles(dir.path(), files);
    auto def = LoadSkillDefinition(dir.path().string());
    ASSERT_FALSE(def);
    // The mark is one character but several bytes in UTF-8, so its byte length is taken from the
    // string instead of being assumed to be 1. For "requirements.lock is required: stat …" the
    // compared prefix ends after "stat ", and the system's part of the message stays out of the
    // comparison.
    if (c.want.ends_with("…")) {
      EXPECT_THAT(def.error().Message(), StartsWith(c.want.substr(0, c.want.size() - std::string("…").size())));
    } else {
      EXPECT_EQ(def.error().Message(), c.want);
    }
  }
}

TEST(LoadSkillDefinition, WrongTypesFailTheDecodingAndAMissingFileItsRead) {
  TestFolder dir;
  SkillFiles files = ValidSkillFiles("pick", "1.0.0");
  std::string manifest = files["SKILL.md"];
  // 14 is the length of "api_version: 1", so the digit goes too and the value becomes the word
  // "one", which is valid YAML but not an integer. The error must name the full key path,
  // runtime.api_version.
  manifest.replace(manifest.find("api_version: 1"), 14, "api_version: one");
  files["SKILL.md"] = manifest;
  WriteSkillFiles(dir.path(), files);
  auto def = LoadSkillDefinition(dir.path().string());
  ASSERT_FALSE(def);
  EXPECT_THAT(def.error().Message(), HasSubstr("runtime.api_version"));

  // The folder was never created, so the read of its SKILL.md fails, and the message must tell the
  // caller which path was tried.
  auto missing = LoadSkillDefinition((dir.path() / "nowhere").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("nowhere/SKILL.md"));
}

// Dots in the module part become folders: a.b.c is looked up as a/b/c.py. The reference splits at
// its first colon, so top:Model.attr:x means module top, and whatever follows that colon does not
// affect the file lookup. a.b fails because a/b is a folder and there is no a/b.py.
TEST(ValidatePythonReference, NestedModulesAreFolders) {
  TestFolder dir;
  WriteSkillFiles(dir.path(), {{"a/b/c.py", ""}, {"top.py", ""}});
  EXPECT_TRUE(ValidatePythonReference(dir.path().string(), "a.b.c:run"));
  EXPECT_TRUE(ValidatePythonReference(dir.path().string(), "top:Model.attr:x"));
  EXPECT_FALSE(ValidatePythonReference(dir.path().string(), "a.b:run"));
}

TEST(ValidateRequirementsLock, AcceptsExactPinsOnly) {
  struct Case {
    std::string content;
    std::string want;  // empty: accepted
  };
  // Blank lines and comment lines are passed over, and spaces and a carriage return around a
  // requirement are trimmed, which is why the refusal of "  -r other.txt" quotes it without its
  // indent. The last line needs no newline. Extras, an environment marker after ";", an epoch such
  // as 1! and a local part such as +local are accepted. A trailing comment or a --hash option is
  // not, and a file with no requirement left counts as empty.
  const Case cases[] = {
      {"numpy==1.26.4\n", ""},
      {"# pinned\n\n  pkg[extra1,extra2]==2.0  \r\nnumpy==1.26.4;sys_platform=='win32'", ""},
      {"Foo_Bar.baz-1==1!2.0+local\n", ""},
      {"# only comments\n\n   \n", "requirements.lock is empty"},
      {"", "requirements.lock is empty"},
      {"numpy==1.0\nnumpy>=1.0\n", "requirement is not exactly pinned: numpy>=1.0"},
      {"  -r other.txt\n", "requirement is not exactly pinned: -r other.txt"},
      {"numpy==1.0 --hash=sha256:abc\n", "requirement is not exactly pinned: numpy==1.0 --hash=sha256:abc"},
      {"numpy==1.0 # latest\n", "requirement is not exactly pinned: numpy==1.0 # latest"},
      {"https://example.com/numpy.whl\n", "requirement is not exactly pinned: https://example.com/numpy.whl"},
      {"numpy[]==1.0\n", "requirement is not exactly pinned: numpy[]==1.0"},
  };
  TestFolder dir;
  const fs::path lock = dir.path() / "requirements.lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The same file is rewritten on each turn, so lock stays valid for the whole loop.
    WriteSkillFiles(dir.path(), {{"requirements.lock", c.content}});
    auto checked = ValidateRequirementsLock(lock.string());
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), c.want);
    }
  }

  // 65 << 10 is 66,560 bytes, just over 64 KiB (65,536). The line of x is no exact pin either, so
  // the message check proves that the length was what failed. The pin written next has 7 + 61,440
  // = 61,447 bytes, stays below the limit and must pass.
  WriteSkillFiles(dir.path(), {{"requirements.lock", "numpy==1.0\n" + std::string(65 << 10, 'x') + "\n"}});
  auto long_line = ValidateRequirementsLock(lock.string());
  ASSERT_FALSE(long_line);
  EXPECT_THAT(long_line.error().Message(), HasSubstr("64 KiB"));
  WriteSkillFiles(dir.path(), {{"requirements.lock", "numpy==" + std::string(60 << 10, '1') + "\n"}});
  EXPECT_TRUE(ValidateRequirementsLock(lock.string()));

  // A lock file that cannot be opened is an error naming its path, not an empty list of
  // requirements.
  auto missing = ValidateRequirementsLock((dir.path() / "missing.lock").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("missing.lock"));
}

}  // namespace
}  // namespace talveron::pilot::skills
