#include "internal/tool/workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace talveron::tool {
namespace {

namespace fs = std::filesystem;

// A temporary folder with a workspace inside it and a file outside:
//   <tmp>/outside.txt
//   <tmp>/ws/notes/a.txt
//   <tmp>/ws/notes\b.txt         (a backslash in the file name)
//   <tmp>/ws/out -> <tmp>/outside.txt
//   <tmp>/ws/up -> ..            (the folder holding the workspace)
//   <tmp>/ws/alias -> notes      (a link that stays inside)
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tool-ws-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = fs::canonical(pattern);
    root_ = tmp_ / "ws";
    fs::create_directories(root_ / "notes");
    Touch(root_ / "notes" / "a.txt");
    Touch(root_ / "notes\\b.txt");
    Touch(tmp_ / "outside.txt");
    fs::create_symlink(tmp_ / "outside.txt", root_ / "out");
    fs::create_symlink("..", root_ / "up");
    fs::create_symlink("notes", root_ / "alias");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  static void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path tmp_;
  fs::path root_;
};

TEST_F(WorkspaceTest, Refusals) {
  struct Case {
    std::string requested;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "路径必须是 Project workspace 内的相对路径"},
           {"   ", "路径必须是 Project workspace 内的相对路径"},
           {".", "路径必须是 Project workspace 内的相对路径"},
           {"..", "路径必须是 Project workspace 内的相对路径"},
           {"../x", "路径必须是 Project workspace 内的相对路径"},
           {"notes/../../x", "路径必须是 Project workspace 内的相对路径"},
           {"notes/..", "路径必须是 Project workspace 内的相对路径"},
           {"/etc/x", "路径必须是 Project workspace 内的相对路径"},
           {"//etc/x", "路径必须是 Project workspace 内的相对路径"},
           {"notes/missing.txt", "工作区路径不存在"},
           {"notes\\a.txt", "工作区路径不存在"},  // a backslash is part of the name, not a separator
           {"..\\x", "工作区路径不存在"},         // one relative name beginning with two dots
           {"out", "路径不能通过符号链接越出 Project workspace"},
           {"up", "路径不能通过符号链接越出 Project workspace"},
           {"up/outside.txt", "路径不能通过符号链接越出 Project workspace"},
       }) {
    auto got = ResolveWorkspacePath(root_.string(), c.requested);
    ASSERT_FALSE(got.has_value()) << "requested \"" << c.requested << "\"";
    EXPECT_EQ(got.error().Message(), c.want) << "requested \"" << c.requested << "\"";
  }
}

TEST_F(WorkspaceTest, Resolves) {
  struct Case {
    std::string requested;
    std::string relative;
    fs::path real;
  };
  for (const Case& c : std::vector<Case>{
           {" notes/a.txt ", "notes/a.txt", root_ / "notes" / "a.txt"},
           {"\tnotes//./a.txt\n", "notes/a.txt", root_ / "notes" / "a.txt"},
           {"x/../notes/a.txt", "notes/a.txt", root_ / "notes" / "a.txt"},
           {"notes", "notes", root_ / "notes"},
           {"notes\\b.txt", "notes\\b.txt", root_ / "notes\\b.txt"},
           {"alias/a.txt", "notes/a.txt", root_ / "notes" / "a.txt"},
       }) {
    auto got = ResolveWorkspacePath(root_.string(), c.requested);
    ASSERT_TRUE(got.has_value()) << "requested \"" << c.requested << "\": " << got.error().Message();
    EXPECT_EQ(got->relative_path, c.relative);
    EXPECT_EQ(got->real_path, c.real.string());
  }
}

TEST_F(WorkspaceTest, RootThroughALinkAndUnresolvableRoot) {
  fs::create_symlink(root_, tmp_ / "ws-link");
  auto got = ResolveWorkspacePath((tmp_ / "ws-link").string(), "notes/a.txt");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->relative_path, "notes/a.txt");
  EXPECT_EQ(got->real_path, (root_ / "notes" / "a.txt").string());

  for (const std::string& root : {std::string(), (tmp_ / "missing").string()}) {
    auto bad = ResolveWorkspacePath(root, "notes/a.txt");
    ASSERT_FALSE(bad.has_value()) << root;
    EXPECT_EQ(bad.error().Message(), "Project workspace 无法解析");
  }
}

TEST_F(WorkspaceTest, ReadsARegularFileUpToTheLimit) {
  std::ofstream(root_ / "notes" / "ten.bin", std::ios::binary) << "0123456789";
  auto resolved = ResolveWorkspacePath(root_.string(), "alias/ten.bin");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  EXPECT_EQ(resolved->root_path, root_.string());

  auto whole = ReadWorkspaceFile(*resolved, 10);
  ASSERT_TRUE(whole.has_value()) << whole.error().error.Message();
  EXPECT_EQ(*whole, "0123456789");

  auto over = ReadWorkspaceFile(*resolved, 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().problem, WorkspaceReadProblem::kTooLarge);

  std::ofstream(root_ / "empty.txt", std::ios::binary).flush();
  auto empty = ReadWorkspaceFile(*ResolveWorkspacePath(root_.string(), "empty.txt"), 0);
  ASSERT_TRUE(empty.has_value()) << empty.error().error.Message();
  EXPECT_EQ(*empty, "");
}

// What was resolved is read without following a link that takes its place
// afterwards, and nothing but a regular file is opened.
TEST_F(WorkspaceTest, ReadRefusesWhatIsNoLongerTheResolvedFile) {
  using enum WorkspaceReadProblem;
  auto file = ResolveWorkspacePath(root_.string(), "notes/a.txt");
  ASSERT_TRUE(file.has_value());
  auto folder = ResolveWorkspacePath(root_.string(), "notes");
  ASSERT_TRUE(folder.has_value());
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto pipe = ResolveWorkspacePath(root_.string(), "pipe");
  ASSERT_TRUE(pipe.has_value());
  EXPECT_EQ(ReadWorkspaceFile(*folder, 100).error().problem, kNotRegularFile);
  EXPECT_EQ(ReadWorkspaceFile(*pipe, 100).error().problem, kNotRegularFile);  // never opened, never blocks

  // The file becomes a link out of the workspace.
  fs::remove(root_ / "notes" / "a.txt");
  fs::create_symlink(tmp_ / "outside.txt", root_ / "notes" / "a.txt");
  EXPECT_EQ(ReadWorkspaceFile(*file, 100).error().problem, kNotRegularFile);

  // A folder on the way becomes a link to a folder outside with the same
  // file name in it.
  fs::create_directories(tmp_ / "elsewhere");
  std::ofstream(tmp_ / "elsewhere" / "a.txt") << "secret";
  fs::remove(root_ / "notes" / "a.txt");
  fs::rename(root_ / "notes", root_ / "notes-old");
  fs::create_symlink(tmp_ / "elsewhere", root_ / "notes");
  auto through = ReadWorkspaceFile(*file, 100);
  ASSERT_FALSE(through.has_value()) << *through;
  EXPECT_EQ(through.error().problem, kNotRegularFile);
}

// A file whose size says nothing of its content (as those of /proc) is
// read only up to the limit and one byte more.
TEST(WorkspaceRead, AFileLongerThanItsSizeIsCutAtTheLimit) {
  WorkspacePath proc{"/proc/self/status", "status", "/proc/self"};
  auto got = ReadWorkspaceFile(proc, 16);
  ASSERT_FALSE(got.has_value()) << got->size();
  EXPECT_EQ(got.error().problem, WorkspaceReadProblem::kTooLarge);
  auto whole = ReadWorkspaceFile(proc, 1 << 20);
  ASSERT_TRUE(whole.has_value()) << whole.error().error.Message();
  EXPECT_NE(whole->find("Name:"), std::string::npos);
}

}  // namespace
}  // namespace talveron::tool
