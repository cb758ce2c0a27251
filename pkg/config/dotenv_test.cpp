/*
 * Checks the .env line grammar on in-memory text, then the loader against real files. The loader
 * tests share a fixture that moves the process into a temporary working folder and HOME, so the
 * two paths the loader tries land there. Working folder and environment belong to the whole
 * process, so these tests must not overlap in one process. Variables the loader may set get their
 * names from the fixture, which unsets them at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/config/dotenv.h"
#include "pkg/config/home.h"
#include "pkg/core/env.h"

namespace talveron::config {

// Stands outside the unnamed namespace because gtest finds it by argument-dependent lookup in the
// namespace of DotEnvEntry; failures then print name=value.
void PrintTo(const DotEnvEntry& e, std::ostream* os) { *os << e.name << "=" << e.value; }

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(ParseDotEnvTest, LineRules) {
  auto entries = ParseDotEnv(
      "# comment\n"
      "\n"
      "export A='a #b'\n"
      "B=a #b\n"
      "C=a#b\n"
      "D='a' #b\n"
      "  E = \" spaced \" \r\n"
      "F=\n"
      "G=\"unterminated\n"
      "H=x=y\n"
      "export=1\n"
      "I=\"\\n\"\n"
      "J='\"'\n"
      "K=\"\"\n"
      "L=a\t#b\n"
      "A=second\n",
      "/p/.env");
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_THAT(*entries, ElementsAre(DotEnvEntry{"A", "a #b"}, DotEnvEntry{"B", "a"}, DotEnvEntry{"C", "a#b"},
                                    DotEnvEntry{"D", "'a'"}, DotEnvEntry{"E", " spaced "}, DotEnvEntry{"F", ""},
                                    DotEnvEntry{"G", "\"unterminated"}, DotEnvEntry{"H", "x=y"},
                                    DotEnvEntry{"export", "1"}, DotEnvEntry{"I", "\\n"}, DotEnvEntry{"J", "\""},
                                    DotEnvEntry{"K", ""}, DotEnvEntry{"L", "a\t#b"}, DotEnvEntry{"A", "second"}));
}

TEST(ParseDotEnvTest, BadLinesNameTheirLineNumber) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"A=1\n# c\n\n=x\n", "解析 .env 文件 /p/.env 第 4 行失败：非法行 \"=x\"（缺少 KEY=）"},
      {"A=1\nnoequals\n", "解析 .env 文件 /p/.env 第 2 行失败：非法行 \"noequals\"（缺少 KEY=）"},
      {"  = x\r\n", "解析 .env 文件 /p/.env 第 1 行失败：非法行 \"  = x\\r\"（缺少 KEY=）"},
      {"export\n", "解析 .env 文件 /p/.env 第 1 行失败：非法行 \"export\"（缺少 KEY=）"},
  };
  for (const auto& c : cases) {
    auto r = ParseDotEnv(c.text, "/p/.env");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Runs in its own working folder and HOME; restores both afterwards.
class LoadDotEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talveron-dotenv-test-XXXXXX").string();
    // mkdtemp replaces the X's inside pattern's own buffer, so dir_ can be taken from it only
    // after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "home" / ".talveron");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "work");
    // Stays empty when HOME was unset, which lets TearDown tell unset from set but empty.
    old_home_ = core::env::Lookup("HOME");
    ASSERT_TRUE(core::env::Set("HOME", (dir_ / "home").string()));
    // Unique names so that nothing else in the environment interferes.
    prefix_ = "TALVERON_DOTENV_TEST_" + std::to_string(::getpid()) + "_";
  }
  void TearDown() override {
    // Comes before remove_all, so that the process is not left in a deleted folder.
    fs::current_path(old_cwd_);
    // Best effort: a failed restore cannot fail a test that already ran.
    if (old_home_) {
      (void)core::env::Set("HOME", *old_home_);
    } else {
      (void)core::env::Unset("HOME");
    }
    for (const auto& n : touched_) (void)core::env::Unset(n);
    // With an error code remove_all reports a failed deletion here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Records the name before anything sets it, so cleanup also covers variables that only
  // LoadDotEnv sets.
  std::string Name(const std::string& s) {
    touched_.push_back(prefix_ + s);
    return prefix_ + s;
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // loader opens it.
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path HomeFile() { return dir_ / "home" / ".talveron" / ".env"; }

  fs::path dir_, old_cwd_;
  std::optional<std::string> old_home_;
  std::string prefix_;
  std::vector<std::string> touched_;
};

TEST_F(LoadDotEnvTest, WorkingFolderWinsAndPresentVariablesStay) {
  std::string a = Name("A"), b = Name("B"), c = Name("C"), d = Name("D");
  ASSERT_TRUE(core::env::Set(c, ""));  // present though empty
  Write(".env", a + "=local\n" + c + "=from-file\n" + a + "=again\n");
  Write(HomeFile(), a + "=home\n" + b + "=home-b\n" + d + "='quoted #x'\n");

  auto files = LoadDotEnv();
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Path, ".env");
  // Only a, and only once: c was already present as an empty text, and the second a line finds the
  // variable set by the first.
  EXPECT_THAT((*files)[0].Keys, ElementsAre(a));
  EXPECT_EQ((*files)[1].Path, HomeFile().string());
  // a is missing here because the working folder's file had set it before this file was applied.
  EXPECT_THAT((*files)[1].Keys, ElementsAre(b, d));

  EXPECT_EQ(core::env::Lookup(a), "local");
  EXPECT_EQ(core::env::Lookup(b), "home-b");
  EXPECT_EQ(core::env::Lookup(c), "");
  EXPECT_EQ(core::env::Lookup(d), "quoted #x");
}

TEST_F(LoadDotEnvTest, MissingFilesAreSkipped) {
  auto none = LoadDotEnv();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  std::string a = Name("A");
  Write(HomeFile(), a + "=1\n");
  auto one = LoadDotEnv();
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Path, HomeFile().string());
}

TEST_F(LoadDotEnvTest, BadLineSetsNothingFromThatFile) {
  std::string a = Name("A"), b = Name("B");
  Write(".env", a + "=1\nbroken\n");
  Write(HomeFile(), b + "=2\n");
  auto r = LoadDotEnv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "解析 .env 文件 .env 第 2 行失败：非法行 \"broken\"（缺少 KEY=）");
  EXPECT_FALSE(core::env::Lookup(a));
  EXPECT_FALSE(core::env::Lookup(b));
}

TEST_F(LoadDotEnvTest, UnreadableFileFails) {
  fs::create_directories(".env");  // exists but cannot be read as a file
  auto r = LoadDotEnv();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("读取 .env 文件 .env 失败: "));
}

TEST_F(LoadDotEnvTest, ValueThatCannotBeSetFails) {
  std::string a = Name("A");
  // The explicit length 8 keeps the zero byte and the text after it; a plain literal would end at
  // "BAD". The line still parses, so the failure comes from setting the variable.
  Write(".env", a + "=ok\n" + std::string("BAD\0NAME", 8) + "=x\n");
  auto r = LoadDotEnv();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("写入环境变量 "));
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("（来自 .env）失败: "));
}

TEST_F(LoadDotEnvTest, HomeDirIsHomeElseThePasswordEntry) {
  auto home = HomeDir();
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(*home, (dir_ / "home").string());

  ASSERT_TRUE(core::env::Set("HOME", ""));
  // getpwuid returns static storage, but HomeDir calls getpwuid_r with its own buffer, so entry is
  // still intact for the comparison below.
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  auto from_entry = HomeDir();
  ASSERT_TRUE(from_entry) << from_entry.error().Message();
  EXPECT_EQ(*from_entry, entry->pw_dir);
}

}  // namespace
}  // namespace talveron::config
