// The catalog of enabled skills and its building from the active folder.
#include "internal/pilot/skills/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/pilot/skills/skills_testing.h"

namespace talveron::pilot::skills {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Leaves the other fields at their defaults; the catalog itself looks only at name and version and
// validates nothing.
SkillDefinition Def(std::string name, std::string version) {
  SkillDefinition def;
  def.name = std::move(name);
  def.version = std::move(version);
  return def;
}

// The steps build on one another: lookups and removals run against the state that the three
// installs left behind.
TEST(SkillCatalog, HoldsOneVersionPerName) {
  SkillCatalog catalog;
  catalog.Install(Def("pick", "1"));
  catalog.Install(Def("place", "3"));
  catalog.Install(Def("pick", "2"));  // enabling version 2 replaces version 1

  auto any = catalog.Resolve("pick", "");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->version, "2");
  auto other = catalog.Resolve("pick", "1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(core::Is(other.error(), ErrSkillInvalid));
  EXPECT_EQ(other.error().Message(), "robot skill package is invalid: skill pick version 1 is unavailable");
  auto unknown = catalog.Resolve("grip", "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), ErrSkillInvalid));
  EXPECT_EQ(unknown.error().Message(), "robot skill package is invalid: unknown skill grip");

  // Version 2 is the stored one, so removing version 1 must fail and leave version 2 resolvable.
  auto removed_old = catalog.Remove("pick", "1");
  ASSERT_FALSE(removed_old);
  EXPECT_TRUE(core::Is(removed_old.error(), ErrSkillInvalid));
  EXPECT_TRUE(catalog.Resolve("pick", "2"));
  EXPECT_FALSE(catalog.Remove("grip", "1"));

  // The two failed removals changed nothing, and the order comes from the map's keys, not from the
  // order of installation.
  auto listed = catalog.List();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "pick");
  EXPECT_EQ(listed[1].name, "place");
  ASSERT_TRUE(catalog.Remove("pick", "2"));
  EXPECT_FALSE(catalog.Resolve("pick", ""));
}

TEST(ValidSkillReferenceSegment, RefusesWhatCannotBeAFolderAnywhere) {
  // Inner spaces and a leading dot are allowed, and so is "__", which is what SafePilotSegment
  // makes of "..".
  for (const char* ok : {"pick", "1.0.0", "my_skill", "a b", "__", ".hidden", "v1-rc"}) {
    EXPECT_TRUE(ValidSkillReferenceSegment(ok)) << ok;
  }
  // Has at least one text for each refusal rule: empty, dot names, both separators, the colon, a
  // trailing dot and a trailing space.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:", "1.0.", "1.0 ", "x:y"}) {
    EXPECT_FALSE(ValidSkillReferenceSegment(bad)) << bad;
  }
}

// Lays out a storage folder with active beside packages, the arrangement ActiveSkillDirectory
// relies on when it steps from the scanned directory to its parent.
class ScanTest : public ::testing::Test {
 protected:
  fs::path Active() const { return storage_.path() / "active"; }
  // folder is the name after it was made a safe segment, so a skill "my/skill" is stored under
  // "my_skill".
  void Package(const std::string& folder, const std::string& version_folder, const SkillFiles& files) {
    WriteSkillFiles(storage_.path() / "packages" / folder / version_folder, files);
  }
  // The content is written as given, JSON quotes included, so that a test can also store text that
  // does not decode.
  void Reference(const std::string& file, const std::string& content) { WriteSkillFiles(Active(), {{file, content}}); }

  TestFolder storage_;
};

// Five entries lead to two skills. The reference picks 1.0.0 although 0.9.0 is packaged too, and
// the folder "local" stands for itself.
TEST_F(ScanTest, ResolvesReferencesAndFoldersAndSkipsRemovedPackages) {
  Package("my_skill", "1.0.0", ValidSkillFiles("my/skill", "1.0.0"));
  Package("my_skill", "0.9.0", ValidSkillFiles("my/skill", "0.9.0"));
  Reference("my_skill.skill-ref", "\"1.0.0\"");
  Reference("gone.skill-ref", "\"2.0\"");  // its package was removed
  Reference("notes.txt", "not a reference");
  WriteSkillFiles(Active() / "local", ValidSkillFiles("local", "dev"));
  // A folder without SKILL.md must be skipped, not refused.
  fs::create_directories(Active() / "empty");

  auto catalog = ScanSkillCatalog(Active().string());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  auto listed = (*catalog)->List();
  ASSERT_EQ(listed.size(), 2u);
  // The catalog key is the name in the manifest, "my/skill", while the directory keeps the folder
  // name "my_skill".
  auto mine = (*catalog)->Resolve("my/skill", "1.0.0");
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->directory, (storage_.path() / "packages/my_skill/1.0.0").string());
  auto local = (*catalog)->Resolve("local", "dev");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->directory, (Active() / "local").string());
}

TEST_F(ScanTest, ARelativeActiveFolderPointsBesideItself) {
  // The working folder belongs to the whole process. It is restored before the first assertion,
  // because a failing ASSERT returns from the test and would leave later tests in the wrong
  // folder.
  const fs::path here = fs::current_path();
  fs::current_path(storage_.path());
  Reference("pick.skill-ref", "\"1\"");
  auto dir = ActiveSkillDirectory("active", "pick.skill-ref");
  fs::current_path(here);
  ASSERT_TRUE(dir) << dir.error().Message();
  // value_or turns "no skill directory" into an empty text, so that outcome fails the comparison
  // instead of reading an empty optional.
  EXPECT_EQ(dir->value_or(""), "packages/pick/1");
}

TEST_F(ScanTest, RefusesBadReferencesDefinitionsAndDuplicates) {
  // invalid separates refusals, which carry ErrSkillInvalid, from references that cannot be
  // decoded, whose error comes back without it.
  struct Case {
    std::string label;
    std::function<void()> arrange;
    bool invalid;      // Is ErrSkillInvalid
    std::string want;  // a part of the text
  };
  // An unquoted 1.0.0 is no JSON at all, while 7 is JSON of the wrong type, hence two different
  // texts. The next four cases decode well and fail only at the segment check; their empty want
  // matches any message.
  const Case cases[] = {
      {"bare version", [this] { Reference("pick.skill-ref", "1.0.0"); }, false, "decode skill reference"},
      {"number", [this] { Reference("pick.skill-ref", "7"); }, false, "not a JSON string"},
      {"version ending in a dot", [this] { Reference("pick.skill-ref", "\"1.0.\""); }, true, ""},
      {"version with a colon", [this] { Reference("pick.skill-ref", "\"1:0\""); }, true, ""},
      {"version going up", [this] { Reference("pick.skill-ref", "\"..\""); }, true, ""},
      {"no name", [this] { Reference(".skill-ref", "\"1\""); }, true, ""},
      {"duplicate",
       [this] {
         // The folder names and versions differ, so the clash can come only from the name in the
         // two manifests.
         WriteSkillFiles(Active() / "a", ValidSkillFiles("pick", "1"));
         WriteSkillFiles(Active() / "b", ValidSkillFiles("pick", "2"));
       },
       true, "robot skill package is invalid: duplicate skill pick"},
      {"bad definition",
       [this] {
         SkillFiles files = ValidSkillFiles("pick", "1");
         files["SKILL.md"] = "no front matter";
         WriteSkillFiles(Active() / "a", files);
       },
       true, "/active/a: SKILL.md must start with YAML frontmatter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Entries left by an earlier case could fail the scan first and hide the case under test. The
    // folder is made again because a missing one is an error of its own.
    fs::remove_all(Active());
    fs::create_directories(Active());
    c.arrange();
    auto catalog = ScanSkillCatalog(Active().string());
    ASSERT_FALSE(catalog);
    EXPECT_EQ(core::Is(catalog.error(), ErrSkillInvalid), c.invalid) << catalog.error().Message();
    if (c.invalid) {
      EXPECT_THAT(catalog.error().Message(), StartsWith("robot skill package is invalid"));
    }
    EXPECT_THAT(catalog.error().Message(), HasSubstr(c.want));
  }

  // A package that is gone is skipped, but a scanned directory that is missing fails, and the
  // message names it.
  auto missing = ScanSkillCatalog((storage_.path() / "nowhere").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("nowhere"));
}

}  // namespace
}  // namespace talveron::pilot::skills
