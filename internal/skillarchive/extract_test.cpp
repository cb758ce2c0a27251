// The refusals of extraction and of the manifest search carry identities
// that every reader can tell apart whatever their texts.
#include "internal/skillarchive/extract.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/skillarchive/skill_zip_testing.h"
#include "pkg/core/files.h"

namespace talveron::skillarchive {
namespace {

namespace fs = std::filesystem;

// Each test works in a temporary folder of its own, removed afterwards with all it holds.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "skillarchive-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and
    // root_ is taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The archive lies beside "out", not in it, so the manifest search sees extracted entries alone.
  core::Status Extract(const std::vector<TestZipEntry>& entries) {
    const fs::path archive = root_ / "package.zip";
    WriteTestFile(archive, MakeTestZip(entries));
    return ExtractSkillArchive(archive.string(), (root_ / "out").string());
  }

  fs::path root_;
};

TEST_F(ExtractTest, RefusalsKeepTheirIdentities) {
  TestZipEntry big = ZipFile("s/big.bin", "");
  // One byte over the limit for a file, yet far below the limit for the whole, so the refusal must
  // be ErrEntryTooLarge.
  big.zeros = kSkillPackageMaxBytes + 1;
  // Filled with 10,001 folder entries, one more than allowed. They may share a name, as the count
  // is refused before names are looked at.
  std::vector<TestZipEntry> many;
  while (many.size() <= kSkillPackageMaxEntries) many.push_back(ZipFolder("s"));
  struct Case {
    std::string label;
    std::vector<TestZipEntry> entries;
    const core::Error& want;
  };
  const Case cases[] = {
      {"parent", {ZipFile("../evil.py", "x")}, ErrUnsafePackage},
      {"drive with slash", {ZipFile("C:/evil.py", "x")}, ErrUnsafePackage},
      {"drive with backslash", {ZipFile("d:\\evil.py", "x")}, ErrUnsafePackage},
      {"drive relative", {ZipFile("./C:evil.py", "x")}, ErrUnsafePackage},
      {"link", {ZipLink("s/link", "/etc/passwd")}, ErrUnsafePackage},
      {"file too large", {big}, ErrEntryTooLarge},
      {"too many entries", many, ErrTooManyEntries},
  };
  // The cases can share one "out" folder because each is refused before any file is created, and
  // package.zip is written anew each time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto extracted = Extract(c.entries);
    ASSERT_FALSE(extracted);
    EXPECT_TRUE(core::Is(extracted.error(), c.want)) << extracted.error().Message();
  }
}

// A colon marks a drive only as the second character after a letter: "s/a:b.txt" has it later and
// "Cx/y.txt" has none. "s/x/../b.py" steps up but stays below the destination.
TEST_F(ExtractTest, NamesWithAColonLaterOrParentsInsideStayInside) {
  ASSERT_TRUE(Extract({ZipFile("s/a:b.txt", "x"), ZipFile("s/x/../b.py", "y"), ZipFile("Cx/y.txt", "z")}));
  EXPECT_EQ(*core::ReadFile(root_ / "out/s/a:b.txt"), "x");
  EXPECT_EQ(*core::ReadFile(root_ / "out/s/b.py"), "y");
  EXPECT_EQ(*core::ReadFile(root_ / "out/Cx/y.txt"), "z");
}

TEST_F(ExtractTest, TheManifestSearchTellsNoneFromTwo) {
  ASSERT_TRUE(Extract({ZipFile("a/SKILL.md", "1"), ZipFile("b/SKILL.md", "2"), ZipFile("c/skill.md", "3")}));
  auto two = FindSkillManifest((root_ / "out").string());
  ASSERT_FALSE(two);
  EXPECT_TRUE(core::Is(two.error(), ErrManifestDuplicate));
  // One tree serves all three outcomes: removing a leaves b as the single manifest, and removing b
  // leaves only c/skill.md, whose lower-case name does not count.
  fs::remove_all(root_ / "out/a");
  auto one = FindSkillManifest((root_ / "out").string());
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, (root_ / "out/b/SKILL.md").string());
  fs::remove_all(root_ / "out/b");
  auto none = FindSkillManifest((root_ / "out").string());
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrManifestMissing));
}

}  // namespace
}  // namespace talveron::skillarchive
