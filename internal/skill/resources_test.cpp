/*
 * Runs resource listing and reading against real files. The fixture lays down a skill folder x
 * inside a temporary folder; each test adds files, links or pipes to it, calls ListResources,
 * ReadResource or ReadResolvedResource, and compares results or refusals. Whatever a test puts
 * beside x plays the part of the world outside the skill. The media type cases look at names alone
 * and touch no files.
 */
#include "internal/skill/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/skill/skill_testing.h"
#include "pkg/core/json.h"

namespace talveron::skill {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The skill is filled in by hand instead of being loaded, so the resource functions get a name and
// a folder and nothing from the front matter.
class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skill_.name = "x";
    skill_.dir = tmp_.At("x");
    WriteFile(tmp_.Path() / "x/SKILL.md", SkillText("x", "Does X"));
  }
  // Takes a path below x; tests call WriteFile directly for files that must lie outside the skill.
  void Write(const std::string& rel, std::string_view data) { WriteFile(tmp_.Path() / "x" / rel, data); }

  TempDir tmp_;
  Skill skill_;
};

// Keeps the order of the list, so ElementsAre on the result checks the sorting as well as the
// members.
std::vector<std::string> Paths(const std::vector<ResourceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.path);
  return out;
}

TEST_F(ResourcesTest, ListsFilesBelowTheRootsSortedByPath) {
  // None of the three roots exists yet: a missing root counts as empty, not as an error.
  auto none = ListResources(skill_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_THAT(*none, IsEmpty());

  Write("assets/logo.png", "PNG");
  Write("scripts/.env", "A=1");          // hidden files are listed
  Write("scripts/.cache/x.py", "");      // hidden folders are not
  Write("docs/a.md", "not a resource");  // outside the roots
  Write("references/guide/b.md", "# B");
  fs::create_symlink("../SKILL.md", tmp_.At("x/references/link.md"));  // links are not listed
  ASSERT_EQ(::mkfifo(tmp_.At("x/scripts/pipe").c_str(), 0600), 0);     // nor anything but regular files

  auto list = ListResources(skill_);
  ASSERT_TRUE(list) << list.error().Message();
  // Sorting goes by path, not by the order of kStandardResourceRoots, which would put scripts
  // first.
  EXPECT_THAT(Paths(*list), ElementsAre("assets/logo.png", "references/guide/b.md", "scripts/.env"));
  // The type comes from the name and the size from the file: the three bytes "PNG" are no real
  // image, yet count as image/png.
  EXPECT_EQ((*list)[0], (ResourceInfo{"assets/logo.png", "assets", "image/png", 3}));
  EXPECT_EQ((*list)[1], (ResourceInfo{"references/guide/b.md", "references", "text/markdown; charset=utf-8", 3}));
  EXPECT_EQ((*list)[2], (ResourceInfo{"scripts/.env", "scripts", "text/plain; charset=utf-8", 3}));
  EXPECT_EQ(core::Marshal(ToJson((*list)[0])),
            R"({"path":"assets/logo.png","kind":"assets","media_type":"image/png","size":3})");
}

TEST_F(ResourcesTest, RootsThatAreNoFolders) {
  // A linked root is not followed; a root that is a file holds nothing.
  fs::create_directories(tmp_.Path() / "elsewhere");
  WriteFile(tmp_.Path() / "elsewhere/run.py", "print()");
  fs::create_directory_symlink(tmp_.At("elsewhere"), tmp_.At("x/scripts"));
  Write("assets", "a file");
  auto list = ListResources(skill_);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(*list, IsEmpty());

  // A root that cannot be stated fails the whole call.
  fs::remove(tmp_.At("x/scripts"));
  // The link names itself, so resolving it can never end. Unlike a missing root, this is an error
  // that must reach the caller with the root's name in it.
  fs::create_symlink("scripts", tmp_.At("x/scripts"));  // a loop
  auto failed = ListResources(skill_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "读取技能资源目录 scripts 失败: Too many levels of symbolic links");
}

TEST_F(ResourcesTest, ReadsCleanedPaths) {
  Write("scripts/run.py", "print('hi')\n");
  Write("references/a.md", "# A\n");
  struct Case {
    const char* requested;
    ResourceInfo info;
    const char* content;
  } cases[] = {
      {" scripts\\run.py ", {"scripts/run.py", "scripts", "text/x-python; charset=utf-8", 12}, "print('hi')\n"},
      {"scripts/../references/a.md", {"references/a.md", "references", "text/markdown; charset=utf-8", 4}, "# A\n"},
      {"./references//a.md", {"references/a.md", "references", "text/markdown; charset=utf-8", 4}, "# A\n"},
  };
  // The info must hold the cleaned path, not the requested one: " scripts\run.py " is trimmed and
  // its backslash turned, giving scripts/run.py with 12 bytes, the line feed included.
  for (const auto& c : cases) {
    auto r = ReadResource(skill_, c.requested);
    ASSERT_TRUE(r) << c.requested << ": " << r.error().Message();
    EXPECT_EQ(r->info, c.info) << c.requested;
    EXPECT_EQ(r->content, c.content) << c.requested;
  }
}

TEST_F(ResourcesTest, RefusesPathsOutsideTheRoots) {
  // Both files exist, so a refusal below comes from the path rule and not from a missing file.
  Write("scripts/run.py", "");
  Write("docs/a.md", "");
  fs::create_directories(tmp_.Path() / "x/assets/sub");
  WriteFile(tmp_.Path() / "secret.txt", "outside");
  // A relative link starts from its own folder, x/assets, so two steps up reach secret.txt beside
  // x. The requested path looks proper; only resolving the link shows that it leaves the skill.
  fs::create_symlink("../../secret.txt", tmp_.At("x/assets/out.txt"));
  // "scripts/../../x/scripts/run.py" cleans to "../x/scripts/run.py". It would lead back to an
  // existing file but is refused all the same, because the cleaned path climbs above the skill
  // folder.
  for (const char* requested :
       {"scripts", "scripts/", "SKILL.md", "../x", "/x", "docs/a.md", "", " ", ".", "..", "C:\\x\\scripts\\run.py",
        "scripts/../../x/scripts/run.py", "assets/sub", "assets/out.txt"}) {
    auto r = ReadResource(skill_, requested);
    ASSERT_FALSE(r) << requested;
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidResourcePath)) << requested << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), "技能资源路径非法") << requested;
  }
}

TEST_F(ResourcesTest, RefusesANulByteAndFilesThatAreNotRegular) {
  Write("references/a.md", "# A\n");
  ASSERT_EQ(::mkfifo(tmp_.At("x/references/pipe").c_str(), 0600), 0);
  // The length 20 is needed: 15 bytes of path, the NUL and 4 bytes of ".png". Without it the
  // string would end at the NUL and name the existing a.md. The pipe has no writer, so an ordinary
  // blocking open for reading would hang the test instead of failing it.
  for (std::string requested : {std::string("references/a.md\0.png", 20), std::string("references/pipe")}) {
    auto r = ReadResource(skill_, requested);
    ASSERT_FALSE(r) << requested;
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidResourcePath)) << r.error().Message();
  }
}

// The read step judges the file it opened, not the path checked before:
// a target swapped for a link, or one below a folder swapped for a link
// out of the skill, is refused.
TEST_F(ResourcesTest, TheReadStepFollowsNoLinkAndStaysInTheSkill) {
  Write("references/a.md", "# A\n");
  WriteFile(tmp_.Path() / "outside/a.md", "secret");
  // ReadResolvedResource expects a real path as base; the temporary folder's own path may contain
  // links, which would spoil the comparison.
  const std::string base = fs::canonical(tmp_.Path() / "x").string();
  const ResourcePath path{"references/a.md", "references"};

  // The same arguments succeed first, so the two refusals that follow can only come from the
  // swaps.
  auto plain = ReadResolvedResource(base, base + "/references/a.md", path);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->content, "# A\n");
  EXPECT_EQ(plain->info.size, 4);

  // The file became a link after the checks.
  fs::remove(tmp_.At("x/references/a.md"));
  fs::create_symlink(tmp_.At("outside/a.md"), tmp_.At("x/references/a.md"));
  auto linked = ReadResolvedResource(base, base + "/references/a.md", path);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(core::Is(linked.error(), ErrInvalidResourcePath)) << linked.error().Message();

  // The folder above it became a link out of the skill.
  fs::remove_all(tmp_.At("x/references"));
  // Here a.md itself is a regular file and just the folder above it is a link, so refusing a link
  // at the last step is not enough. The opened file's real path, outside/a.md, gives it away.
  fs::create_directory_symlink(tmp_.At("outside"), tmp_.At("x/references"));
  auto moved = ReadResolvedResource(base, base + "/references/a.md", path);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(core::Is(moved.error(), ErrInvalidResourcePath)) << moved.error().Message();
}

TEST_F(ResourcesTest, LinksMayLeadAnywhereInsideTheSkill) {
  fs::create_directories(tmp_.Path() / "x/assets");
  // The link ends at SKILL.md, which lies below no root. Reading asks only that the target stays
  // inside the skill folder, while listing leaves links out altogether.
  fs::create_symlink("../SKILL.md", tmp_.At("x/assets/skill.md"));
  auto r = ReadResource(skill_, "assets/skill.md");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->info.path, "assets/skill.md");
  EXPECT_EQ(r->info.media_type, "text/markdown; charset=utf-8");  // of the file the link leads to
  EXPECT_EQ(r->content, SkillText("x", "Does X"));
}

TEST_F(ResourcesTest, SizeAndTextLimits) {
  // The limit is inclusive: 1048576 bytes are still read, one more is refused.
  Write("assets/exact.txt", std::string(kResourcePreviewLimit, 'a'));
  Write("assets/over.txt", std::string(kResourcePreviewLimit + 1, 'a'));
  // The byte 0xFF occurs nowhere in valid UTF-8, so one of them makes the five bytes fail as text.
  Write("assets/binary.dat", std::string("ok\xFFok"));

  auto exact = ReadResource(skill_, "assets/exact.txt");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->info.size, 1048576);
  EXPECT_EQ(exact->content.size(), 1048576u);

  auto over = ReadResource(skill_, "assets/over.txt");
  ASSERT_FALSE(over);
  EXPECT_TRUE(core::Is(over.error(), ErrResourceTooLarge));
  EXPECT_EQ(over.error().Message(), "技能资源超过预览上限");
  // The error carries the resource's info, so a caller can still show path, type and size of a
  // file it gets no content for.
  ASSERT_NE(over.error().As<ResourceInfo>(), nullptr);
  EXPECT_EQ(*over.error().As<ResourceInfo>(),
            (ResourceInfo{"assets/over.txt", "assets", "text/plain; charset=utf-8", 1048577}));

  auto binary = ReadResource(skill_, "assets/binary.dat");
  ASSERT_FALSE(binary);
  EXPECT_TRUE(core::Is(binary.error(), ErrResourceNotText));
  EXPECT_EQ(binary.error().Message(), "技能资源不是文本文件");
  ASSERT_NE(binary.error().As<ResourceInfo>(), nullptr);
  EXPECT_EQ(binary.error().As<ResourceInfo>()->size, 5);
}

TEST_F(ResourcesTest, MissingFilesAndFolders) {
  // The path is well formed and merely names nothing, so it must be told apart from a refused
  // path.
  auto missing = ReadResource(skill_, "scripts/none.py");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsResourceNotFound(missing.error())) << missing.error().Message();
  EXPECT_FALSE(core::Is(missing.error(), ErrInvalidResourcePath));

  Skill gone = skill_;
  // The skill folder is resolved before the requested file, so the error names the folder.
  gone.dir = tmp_.At("gone");
  auto no_skill = ReadResource(gone, "scripts/run.py");
  ASSERT_FALSE(no_skill);
  EXPECT_EQ(no_skill.error().Message(),
            "解析技能根目录失败: 解析路径 " + tmp_.At("gone") + ": No such file or directory");

  EXPECT_FALSE(IsResourceNotFound(core::Error::New("other")));
}

TEST(MediaTypeTest, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.json", "application/json"},
      {"assets/logo.PNG", "image/png"},
      {"scripts/run.py", "text/x-python; charset=utf-8"},
      {"references/a.md", "text/markdown; charset=utf-8"},
      {"assets/photo.JPeG", "image/jpeg"},
      {"scripts/Makefile", "text/plain; charset=utf-8"},  // no extension
      {"scripts/.env", "text/plain; charset=utf-8"},      // unknown extension
      {"a.b/noext", "text/plain; charset=utf-8"},         // the dot belongs to a folder
      {"a.json\\noext", "text/plain; charset=utf-8"},
      {"dir\\x.svg", "image/svg+xml"},
      {"archive.tar.gz", "application/gzip"},
  };
  // Only the last extension counts, in any letter case: "archive.tar.gz" is looked up as gz, and
  // "logo.PNG" as png.
  for (const auto& c : cases) EXPECT_EQ(ResourceMediaType(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace talveron::skill
