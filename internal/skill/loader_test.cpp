#include "internal/skill/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/skill/skill_testing.h"

namespace talveron::skill {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "<name>@<dir relative to root>" for each skill.
std::vector<std::string> Names(const LoadResult& r, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& s : r.skills) out.push_back(s.name + "@" + fs::path(s.dir).lexically_relative(root).string());
  return out;
}

std::vector<std::string> Messages(const LoadResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.errors) out.push_back(e.Message());
  return out;
}

TEST(LoadDirTest, WalksInNameOrderWithoutNesting) {
  TempDir tmp;
  const std::string root = tmp.At("skills");
  WriteFile(tmp.Path() / "skills/b/x/SKILL.md", SkillText("x", "Does X in b"));
  WriteFile(tmp.Path() / "skills/a/x/SKILL.md", SkillText("x", "Does X in a"));
  // A skill folder holding another skill: only the outer one loads.
  WriteFile(tmp.Path() / "skills/a/y/SKILL.md", SkillText("y", "Outer"));
  WriteFile(tmp.Path() / "skills/a/y/inner/SKILL.md", SkillText("inner", "Inner"));
  // Hidden folders below the root are not searched.
  WriteFile(tmp.Path() / "skills/.trash/z/SKILL.md", SkillText("z", "Hidden"));
  // Files are not looked at.
  WriteFile(tmp.Path() / "skills/README.md", "notes");

  LoadResult r = LoadDir(root);
  EXPECT_THAT(Messages(r), IsEmpty());
  EXPECT_THAT(Names(r, root), ElementsAre("x@a/x", "y@a/y", "x@b/x"));
  EXPECT_EQ(r.skills[0].description, "Does X in a");
}

TEST(LoadDirTest, RootsOfEveryKind) {
  TempDir tmp;
  // A root holding SKILL.md is one skill; its sub-folders are ignored.
  WriteFile(tmp.Path() / "one/SKILL.md", SkillText("one", "The root"));
  WriteFile(tmp.Path() / "one/sub/SKILL.md", SkillText("sub", "Below"));
  LoadResult r = LoadDir(tmp.At("one"));
  EXPECT_THAT(Names(r, tmp.At("one")), ElementsAre("one@."));

  // A root whose own name begins with a dot is searched.
  WriteFile(tmp.Path() / ".skills/k/SKILL.md", SkillText("k", "Kept"));
  r = LoadDir(tmp.At(".skills"));
  EXPECT_THAT(Names(r, tmp.At(".skills")), ElementsAre("k@k"));

  // Links are not followed: neither a linked folder nor a linked root.
  fs::create_directory_symlink(tmp.At(".skills/k"), tmp.At("one/sub/link"));
  WriteFile(tmp.Path() / "plain/real/SKILL.md", SkillText("real", "Real"));
  fs::create_directory_symlink(tmp.At(".skills/k"), tmp.At("plain/link"));
  r = LoadDir(tmp.At("plain"));
  EXPECT_THAT(Names(r, tmp.At("plain")), ElementsAre("real@real"));
  fs::create_directory_symlink(tmp.At("plain"), tmp.At("linked-root"));
  r = LoadDir(tmp.At("linked-root"));
  EXPECT_THAT(r.skills, IsEmpty());
  EXPECT_THAT(r.errors, IsEmpty());

  // A root that cannot be used: no skills and one error.
  r = LoadDir(tmp.At("missing"));
  EXPECT_THAT(r.skills, IsEmpty());
  EXPECT_THAT(Messages(r), ElementsAre("技能目录 " + tmp.At("missing") + " 不可读: No such file or directory"));
  r = LoadDir(tmp.At("one/SKILL.md"));
  EXPECT_THAT(r.skills, IsEmpty());
  EXPECT_THAT(Messages(r), ElementsAre("技能路径 " + tmp.At("one/SKILL.md") + " 不是目录"));
}

TEST(LoadDirTest, BadSkillsAreListedAndTheOthersLoad) {
  TempDir tmp;
  const std::string root = tmp.At("skills");
  WriteFile(tmp.Path() / "skills/a/SKILL.md", SkillText("a", "Good"));
  WriteFile(tmp.Path() / "skills/b/SKILL.md", "---\nname: b\n---\n");
  WriteFile(tmp.Path() / "skills/c/SKILL.md", "---\nname: c\ndescription: caf\xE9\n---\n");  // Latin-1, not UTF-8
  WriteFile(tmp.Path() / "skills/d/SKILL.md", SkillText("d", "Good too"));
  // A SKILL.md that cannot be checked: the folder is searched on.
  fs::create_directories(tmp.Path() / "skills/e");
  fs::create_symlink("SKILL.md", tmp.At("skills/e/SKILL.md"));
  WriteFile(tmp.Path() / "skills/e/f/SKILL.md", SkillText("f", "Below a loop"));
  // A dangling link counts as no SKILL.md.
  fs::create_directories(tmp.Path() / "skills/g");
  fs::create_symlink("nowhere.md", tmp.At("skills/g/SKILL.md"));
  LoadResult r = LoadDir(root);
  EXPECT_THAT(Names(r, root), ElementsAre("a@a", "d@d", "f@e/f"));
  EXPECT_THAT(Messages(r), ElementsAre("解析技能文件 " + root + "/b/SKILL.md 失败: 缺少必填字段 description",
                                       "解析技能文件 " + root + "/c/SKILL.md 失败: 技能文件不是合法的 UTF-8 文本",
                                       "检查技能文件 " + root + "/e/SKILL.md 失败: Too many levels of symbolic links"));
}

TEST(LoadDirTest, UnreadableFoldersAreReportedAndTheWalkGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir tmp;
  const std::string root = tmp.At("skills");
  WriteFile(tmp.Path() / "skills/a/hidden/SKILL.md", SkillText("hidden", "Unreachable"));
  WriteFile(tmp.Path() / "skills/b/SKILL.md", SkillText("b", "Reachable"));
  // A folder that can be listed but not searched: its SKILL.md cannot be
  // checked and its entries cannot be read.
  fs::permissions(tmp.At("skills/a"), fs::perms::owner_read);
  LoadResult r = LoadDir(root);
  EXPECT_THAT(Names(r, root), ElementsAre("b@b"));
  EXPECT_THAT(Messages(r), ElementsAre("检查技能文件 " + root + "/a/SKILL.md 失败: Permission denied",
                                       "检查技能文件 " + root + "/a/hidden/SKILL.md 失败: Permission denied",
                                       "扫描 " + root + "/a/hidden 失败: Permission denied"));
}

}  // namespace
}  // namespace talveron::skill
