/*
 * Checks that a view filters a store by an allow-list and a project's bindings, and that it reads
 * the store afresh. The fixture writes three skill folders under a temporary folder and builds one
 * store from them, which the tests wrap with NewView. The last test changes the folders and
 * reloads the shared store, then looks for the change through a view made beforehand.
 */
#include "internal/skill/view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/skill/skill_testing.h"

namespace talveron::skill {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> SkillNames(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a", "b", "c"}) {
      WriteFile(tmp_.Path() / name / "SKILL.md", SkillText(name, std::string("Does ") + name));
    }
    // Nothing is logged here; the store's logging has tests of its own.
    auto s = NewStore(tmp_.Path().string(), log::Logger::New(log::Level::kFatal), nullptr);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(ViewTest, AllowListAndProjectBindings) {
  struct Case {
    const char* what;
    std::vector<std::string> allow, project, want;
  } cases[] = {
      {"empty allow-list", {}, {}, {}},
      {"empty allow-list, whatever the project binds", {}, {"a", "b"}, {}},
      {"no bindings: the allow-list", {"a", "b"}, {}, {"a", "b"}},
      {"bindings restrict", {"a", "b"}, {"b", "c"}, {"b"}},
      {"blank bindings do not restrict", {"a", "b"}, {" ", ""}, {"a", "b"}},
      {"entries are trimmed", {" a ", "\tc\n"}, {" c"}, {"c"}},
      {"blank allow entries are dropped", {" a ", " "}, {}, {"a"}},
      {"exact names, no patterns", {"*", "A"}, {}, {}},
  };
  // In the trimming row, " a " and "\tc\n" become a and c, the binding " c" becomes c, and the one
  // name in both lists is c.
  for (const auto& c : cases) {
    View v = NewView(store_, c.allow, c.project);
    EXPECT_THAT(SkillNames(v.List()), ElementsAreArray(c.want)) << c.what;
    if (c.want.empty()) {
      // A view that allows nothing gives an empty text, not a heading without skills.
      EXPECT_EQ(v.Summary(), "") << c.what;
    }
  }
  // " a " matches a.
  View trimmed = NewView(store_, {" a "}, {});
  ASSERT_TRUE(trimmed.Get("a"));
  EXPECT_EQ(trimmed.Get("a")->description, "Does a");
  EXPECT_EQ(trimmed.Summary(), "### general\n- a: Does a (general)");
}

TEST_F(ViewTest, GetOnlyWhatIsAllowedAndExists) {
  View v = NewView(store_, {"a", "gone"}, {});
  EXPECT_TRUE(v.Get("a"));
  EXPECT_FALSE(v.Get("b"));     // not allowed
  EXPECT_FALSE(v.Get("gone"));  // allowed, but no such skill
  // Trimming applies to the lists given to NewView; the name asked for is compared byte by byte.
  EXPECT_FALSE(v.Get(" a"));

  View absent = NewView(nullptr, {"a"}, {});
  EXPECT_THAT(absent.List(), IsEmpty());
  EXPECT_FALSE(absent.Get("a"));
  EXPECT_EQ(absent.Summary(), "");
}

TEST_F(ViewTest, ViewsReadTheCurrentSnapshot) {
  View v = NewView(store_, {"a", "d"}, {});
  const SkillStore& as_store = v;
  EXPECT_THAT(SkillNames(as_store.List()), ElementsAreArray({"a"}));
  // The view allowed d before such a skill existed, so after the reload the same view, not
  // rebuilt, gains d and loses a.
  WriteFile(tmp_.Path() / "d" / "SKILL.md", SkillText("d", "Does d"));
  fs::remove_all(tmp_.Path() / "a");
  ASSERT_TRUE(store_->Reload(tmp_.Path().string()));
  EXPECT_THAT(SkillNames(as_store.List()), ElementsAreArray({"d"}));
  EXPECT_FALSE(as_store.Get("a"));
}

}  // namespace
}  // namespace talveron::skill
