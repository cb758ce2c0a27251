/*
 * Feeds whole SKILL.md texts to Parse and checks either the exact error message or the fields that
 * come out. The cases follow the order of the parser's work: finding the front matter, decoding
 * the known keys, then collecting the remaining ones. LoadFile is tested last on real files, for
 * the folder it records and the path it adds to errors.
 */
#include "internal/skill/skill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/skill/skill_testing.h"
#include "pkg/core/json.h"

namespace talveron::skill {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kNoName = "缺少必填字段 name（无 frontmatter 的技能同样不满足）";
constexpr const char* kNoDescription = "缺少必填字段 description";

// Text without recognised front matter is all body, so it ends in the missing name error. A byte
// order mark has the same effect, as the text then no longer starts with the dashes. Name is
// checked before description, so a text lacking both reports the name.
TEST(ParseTest, Refusals) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // the whole message, or its beginning when prefix
    bool prefix = false;
  } cases[] = {
      {"no front matter", "# Title\nname: x\ndescription: y\n", kNoName},
      {"no closing line", "---\nname: x\ndescription: y\n", kNoName},
      {"byte order mark first", "\xEF\xBB\xBF---\nname: x\ndescription: y\n---\nbody", kNoName},
      {"empty front matter", "---\n---\nbody", kNoName},
      {"comments only", "---\n# nothing\n---\nbody", kNoName},
      {"null name", "---\nname: ~\ndescription: y\n---\n", kNoName},
      {"no description", "---\nname: x\n---\nbody", kNoDescription},
      {"empty description", "---\nname: x\ndescription: ''\n---\n", kNoDescription},
      {"not UTF-8", "---\nname: x\ndescription: \xFF\n---\n", "技能文件不是合法的 UTF-8 文本"},
      {"bad YAML", "---\nname: [x\ndescription: y\n---\n", "frontmatter 不是合法 YAML: yaml 语法错误: ", true},
      {"name is a list", "---\nname: [a, b]\ndescription: y\n---\n",
       "frontmatter 不是合法 YAML: 字段 name 应为文本，实际为 !!seq"},
      {"not a mapping", "---\njust text\n---\n", "frontmatter 不是合法 YAML: frontmatter 应为键值映射，实际为 !!str"},
      {"repeated key", "---\nname: x\ndescription: y\nname: z\n---\n",
       "frontmatter 不是合法 YAML: 第 3 行: 键 \"name\" 重复（首次出现在第 1 行）"},  // lines of the front matter
  };
  for (const auto& c : cases) {
    auto s = Parse(c.text, "/skills/x");
    ASSERT_FALSE(s) << c.what;
    // The syntax error continues with the YAML parser's own wording, so only its beginning is
    // compared.
    if (c.prefix) {
      EXPECT_THAT(s.error().Message(), StartsWith(c.error)) << c.what;
    } else {
      EXPECT_EQ(s.error().Message(), c.error) << c.what;
    }
    // The missing-field errors are plain errors without a cause.
    if (c.error == kNoName || c.error == kNoDescription) {
      EXPECT_TRUE(s.error().Causes().empty()) << c.what;
    }
  }
}

TEST(ParseTest, Fields) {
  // The folded description still holds a line feed, deeper indentation, a tab and an ideographic
  // space; each run of them becomes one blank. The white space before the opening dashes is
  // trimmed away first.
  auto s = Parse(
      "\n  ---\n"
      "name: ' data-profiling '\n"
      "description: >\n"
      "  Profiles a table:\n"
      "      counts,\tnulls\u3000and types.\n"
      "when_to_use: |\n"
      "  Before cleaning.\n"
      "---\n\n"
      "# Guidance\n\nStep one.\n\n",
      "/skills/data/profiling");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->name, " data-profiling ");  // not trimmed
  EXPECT_EQ(s->description, "Profiles a table: counts, nulls and types.");
  EXPECT_EQ(s->category, "general");
  EXPECT_EQ(s->when_to_use, "Before cleaning.");  // the front matter is trimmed before decoding
  EXPECT_EQ(s->body, "# Guidance\n\nStep one.");
  EXPECT_EQ(s->dir, "/skills/data/profiling");
  EXPECT_EQ(s->extensions, nullptr);  // only known keys: no map at all
}

TEST(ParseTest, CategoryAndScalars) {
  struct Case {
    std::string front;
    std::string name, description, category;
  } cases[] = {
      {"name: x\ndescription: y\ncategory: ''", "x", "y", "general"},
      {"name: x\ndescription: y\ncategory: robot_skill", "x", "y", "robot_skill"},
      {"name: 123\ndescription: true\ncategory: 1.50", "123", "true", "1.50"},  // scalars as written
      {"name: x\ndescription: '   '", "x", "", "general"},                      // white space only passes, then empties
  };
  // Known keys keep the scalar's own spelling, so 1.50 does not turn into 1.5. Emptiness is tested
  // before white space is collapsed, which is why a description of three blanks is accepted and
  // ends up empty.
  for (const auto& c : cases) {
    auto s = Parse("---\n" + c.front + "\n---\n", "d");
    ASSERT_TRUE(s) << c.front << ": " << s.error().Message();
    EXPECT_EQ(s->name, c.name) << c.front;
    EXPECT_EQ(s->description, c.description) << c.front;
    EXPECT_EQ(s->category, c.category) << c.front;
  }
}

TEST(ParseTest, OtherKeysGoToExtensions) {
  auto s = Parse(
      "---\nname: x\ndescription: y\ntags: [csv, data]\nversion: 1.2.0\nlimits: {retries: 3, strict: true}\n"
      "note: ~\n---\n",
      "d");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_NE(s->extensions, nullptr);
  // A null stays in the extensions as a value, whereas a null known key reads as empty text. 1.2.0
  // is no number and so becomes a string.
  EXPECT_EQ(*s->extensions, core::Json::parse(R"({"limits":{"retries":3,"strict":true},"note":null,
                                                 "tags":["csv","data"],"version":"1.2.0"})"));
}

TEST(ParseTest, ClosingLine) {
  struct Case {
    const char* text;
    const char* body;
  } cases[] = {
      // Text after the dashes of the closing line starts the body.
      {"---\nname: x\ndescription: y\n---more text\nnext", "more text\nnext"},
      {"---\r\nname: x\r\ndescription: y\r\n---\r\nbody\r\n", "body"},  // carriage returns close alike
      {"---\nname: x\ndescription: y\n-----\nbody", "--\nbody"},
  };
  // The search is for a line feed and three dashes, not for a whole line. With "-----" the first
  // three close the front matter and the other two open the body.
  for (const auto& c : cases) {
    auto s = Parse(c.text, "d");
    ASSERT_TRUE(s) << c.text << ": " << s.error().Message();
    EXPECT_EQ(s->name, "x");
    EXPECT_EQ(s->description, "y");
    EXPECT_EQ(s->body, c.body) << c.text;
  }
}

TEST(LoadFileTest, ReadsTheFileAndRecordsItsFolder) {
  TempDir tmp;
  WriteFile(tmp.Path() / "x" / "SKILL.md", SkillText("x", "Does X"));
  auto s = LoadFile(tmp.At("x/SKILL.md"));
  ASSERT_TRUE(s) << s.error().Message();
  // The folder is cut from the path given to LoadFile; nothing in the file's text sets it.
  EXPECT_EQ(s->dir, tmp.At("x"));
  EXPECT_EQ(s->body, "Guidance.");

  auto missing = LoadFile(tmp.At("y/SKILL.md"));
  ASSERT_FALSE(missing);
  // The path appears twice, once from LoadFile's wrapping and once from the failed open.
  EXPECT_EQ(missing.error().Message(), "读取技能文件 " + tmp.At("y/SKILL.md") + " 失败: open " + tmp.At("y/SKILL.md") +
                                           ": No such file or directory");

  // The file can be read but lacks a description, so the error comes from Parse and LoadFile adds
  // the path.
  WriteFile(tmp.Path() / "z" / "SKILL.md", "---\nname: z\n---\n");
  auto bad = LoadFile(tmp.At("z/SKILL.md"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "解析技能文件 " + tmp.At("z/SKILL.md") + " 失败: " + kNoDescription);
}

}  // namespace
}  // namespace talveron::skill
