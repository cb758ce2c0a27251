// The skill routes over HTTP on 127.0.0.1 behind the real router and
// authentication gate, over skills read from a temporary folder.
#include "internal/server/agentapi/skills_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/api/api_testing.h"
#include "internal/skill/skill.h"
#include "internal/skill/skill_store.h"
#include "internal/skill/skill_testing.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::server::agentapi {
namespace {

namespace fs = std::filesystem;

// Gives the whole error body, closing newline included, so a test can compare it byte for byte.
// code and message go in unescaped: text with a quote or backslash in it would not give valid
// JSON.
std::string ErrorAnswer(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// The skills of SKILL.md texts, each in its own folder.
class FakeSkills final : public skill::SkillStore {
 public:
  // Keyed by the skill's own name, so a second Add of the same name replaces the first.
  void Add(skill::Skill s) { skills_[s.name] = std::move(s); }
  std::optional<skill::Skill> Get(std::string_view name) const override {
    // A std::map with the default comparison finds keys by std::string, so the view is copied into
    // one for the lookup.
    auto it = skills_.find(std::string(name));
    if (it == skills_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<skill::Skill> List() const override {
    // Copies come out in map order, that is by name: a, b, c in the list test. The answer expected
    // there starts with c, so the order by category has to come from the handler.
    std::vector<skill::Skill> out;
    for (const auto& [name, s] : skills_) out.push_back(s);
    return out;
  }
  std::string Summary() const override { return skill::RenderSummary(List()); }

 private:
  // Has no lock of its own: the tests fill a store first and Install it afterwards.
  std::map<std::string, skill::Skill> skills_;
};

// Tags come out trimmed, without empties or repeats, in the order of their first appearance.
// "grasp, vision,grasp" splits into three pieces; the blank before vision goes, the second grasp
// is dropped, and grasp, vision remain. A value of another type gives no tags instead of an error.
TEST(SkillTags, FromAListOrOneText) {
  struct Case {
    const char* name;
    // JSON text of the extensions object handed to SkillTags.
    const char* extensions;
    std::vector<std::string> want;
  } cases[] = {
      {"list with blanks, empties and repeats", R"({"tags":["grasp"," vision","","grasp"]})", {"grasp", "vision"}},
      {"one text split at commas", R"({"tags":"grasp, vision,grasp"})", {"grasp", "vision"}},
      {"only texts of a list count", R"({"tags":[1,"grasp",null,{"a":1}]})", {"grasp"}},
      {"case counts", R"({"tags":"A,a"})", {"A", "a"}},
      {"neither list nor text", R"({"tags":{"a":"b"}})", {}},
      {"a number", R"({"tags":5})", {}},
      {"no tags", R"({"other":"x"})", {}},
      {"only blanks", R"({"tags":" , ,"})", {}},
  };
  for (const auto& c : cases) {
    core::Json ext = core::Json::parse(c.extensions);
    // The row's name is printed on failure, since the compared lists alone don't tell which row
    // broke.
    EXPECT_EQ(SkillTags(&ext), c.want) << c.name;
  }
  // A null pointer stands for a skill without extensions.
  EXPECT_TRUE(SkillTags(nullptr).empty());
}

// The handler is built once, but asks its callback for the store, so a test can swap stores while
// the server runs. Make writes a skill to disk and parses it, and Install puts a filled store in
// force.
class SkillRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = api::TestAPIServer::Start(ts_, core::SystemClock(), {SkillRoutes(handler_)});
    // A fatal failure in SetUp keeps the test body from running, so tests may use server_
    // unchecked.
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
  }

  // A skill in its own folder below the temporary one.
  skill::Skill Make(const std::string& name, const std::string& category, const std::string& extra = "") {
    // extra lands inside the front matter, before the closing dashes, so it must consist of whole
    // lines that end in a newline.
    std::string text = "---\nname: " + name + "\ndescription: Does " + name + "\n";
    // Without a category the line is left out altogether; the answers then show "general".
    if (!category.empty()) text += "category: " + category + "\n";
    text += extra + "---\nGuidance for " + name + ".\n";
    // The folder bears the skill's name, which lets tests add resources under tmp_/name
    // afterwards.
    const fs::path dir = tmp_.Path() / name;
    skill::WriteFile(dir / "SKILL.md", text);
    // Parse gets the folder too, because the skill's resources are looked up on disk and not in
    // the text.
    auto parsed = skill::Parse(text, dir.string());
    EXPECT_TRUE(parsed) << parsed.error().Message();
    // On a parse error the failure is already recorded; the empty skill avoids reading a result
    // that holds no value.
    return parsed ? *parsed : skill::Skill{};
  }
  void Install(std::shared_ptr<FakeSkills> store) {
    // Requests read store_ through the handler's callback while the test thread replaces it here,
    // so both sides take mu_.
    std::lock_guard lock(mu_);
    store_ = std::move(store);
  }
  http::ClientResponse Get(const std::string& target) { return server_->Do("GET", "/api/v1" + target); }

  store::TestStore ts_ = store::OpenTestStore();
  skill::TempDir tmp_;
  std::mutex mu_;
  // Null until Install, so a request before that shows what the routes do without a store.
  std::shared_ptr<FakeSkills> store_;
  // Returns a copy of the pointer. The lock is held just for that copy, and a request that already
  // has the old store keeps it alive after a swap.
  SkillsHandler handler_{[this]() -> std::shared_ptr<const skill::SkillStore> {
    std::lock_guard lock(mu_);
    return store_;
  }};
  // Declared last and so destroyed first: the server is gone before the handler, the mutex, the
  // folder and the database it uses.
  std::unique_ptr<api::TestAPIServer> server_;
};

TEST_F(SkillRoutesTest, TheListBySortedCategoryThenNameAndTheStoreInForce) {
  // No store is installed yet; that counts as an empty list, not as an error.
  auto none = Get("/skills");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"skills\":[]}\n");

  auto store = std::make_shared<FakeSkills>();
  // The quoted text is a single string with a repeat, yet the answer must hold the list
  // ["grasp","vision"].
  store->Add(Make("b", "general", "tags: \"grasp, vision,grasp\"\n"));
  store->Add(Make("a", ""));
  store->Add(Make("c", "control", "when_to_use: Before moving.\n"));
  Install(store);
  auto listed = Get("/skills");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // control sorts before general, so c leads; a has no category, counts as general and comes
  // before b by name. Comparing the text also pins the key order, the empty when_to_use and the
  // missing tags key of c and a.
  EXPECT_EQ(listed.body,
            R"({"skills":[{"name":"c","category":"control","description":"Does c","when_to_use":"Before moving."},)"
            R"({"name":"a","category":"general","description":"Does a","when_to_use":""},)"
            R"({"name":"b","category":"general","description":"Does b","when_to_use":"","tags":["grasp","vision"]}]})"
            "\n");

  // A store installed later (a configuration reload) is seen at once.
  auto other = std::make_shared<FakeSkills>();
  other->Add(Make("z", "data"));
  Install(other);
  auto reloaded = core::Parse(Get("/skills").body);
  ASSERT_TRUE(reloaded);
  // Size 1 shows that the new store replaces the old one and is not merged with it.
  ASSERT_EQ((*reloaded)["skills"].size(), 1u);
  EXPECT_EQ((*reloaded)["skills"][0]["name"], "z");
}

TEST_F(SkillRoutesTest, OneSkillWithItsResources) {
  // Asked before Install: a missing store gives the same 404 as a store without that skill, which
  // is asked for again below.
  auto missing = Get("/skills/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, ErrorAnswer("SKILL_NOT_FOUND", "技能不存在: missing"));

  auto store = std::make_shared<FakeSkills>();
  store->Add(Make("bare", ""));
  // tags and version are not among the skill's own fields, so they must turn up under extensions
  // with their types kept: a list and the number 2.
  store->Add(Make("full", "control", "tags: [grasp]\nversion: 2\n"));
  // Written after Make has parsed the skill, so the answer can list these files only by reading
  // the folder later.
  skill::WriteFile(tmp_.Path() / "full/scripts/run.py", "print()\n");
  skill::WriteFile(tmp_.Path() / "full/references/a.md", "# A\n");
  Install(store);

  EXPECT_EQ(Get("/skills/missing").body, ErrorAnswer("SKILL_NOT_FOUND", "技能不存在: missing"));
  auto bare = Get("/skills/bare");
  ASSERT_EQ(bare.status, 200) << bare.body;
  // A skill without extra fields has no extensions key, while resources stays as an empty list.
  EXPECT_EQ(bare.body, R"({"skill":{"name":"bare","category":"general","description":"Does bare","when_to_use":"",)"
                       R"("body":"Guidance for bare.","resources":[]}})"
                       "\n");
  auto full = Get("/skills/full");
  ASSERT_EQ(full.status, 200) << full.body;
  // Resources are sorted by path, not by time of writing: references/a.md comes first though
  // run.py was written earlier. The sizes are bytes: "# A\n" is 4, "print()\n" is 8.
  EXPECT_EQ(full.body,
            R"({"skill":{"name":"full","category":"control","description":"Does full","when_to_use":"",)"
            R"("body":"Guidance for full.","extensions":{"tags":["grasp"],"version":2},"resources":[)"
            R"({"path":"references/a.md","kind":"references","media_type":"text/markdown; charset=utf-8","size":4},)"
            R"({"path":"scripts/run.py","kind":"scripts","media_type":"text/x-python; charset=utf-8","size":8}]}})"
            "\n");
}

TEST_F(SkillRoutesTest, ResourceTextsAndTheirRefusalsInOrder) {
  auto store = std::make_shared<FakeSkills>();
  store->Add(Make("s", ""));
  skill::WriteFile(tmp_.Path() / "s/references/a.md", "# A\n");
  // 1048576 bytes is 1024 * 1024, the largest text still served; the next file is one byte longer
  // and must be refused.
  skill::WriteFile(tmp_.Path() / "s/assets/exact.txt", std::string(1048576, 'a'));
  skill::WriteFile(tmp_.Path() / "s/assets/over.txt", std::string(1048577, 'a'));
  // The length is given because the data holds zero bytes; without it the string would end after
  // the first 8 of its 16 bytes.
  skill::WriteFile(tmp_.Path() / "s/assets/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  skill::WriteFile(tmp_.Path() / "secret.md", "outside");
  // A link whose own path is well formed but whose target lies outside the skill's folder. It must
  // be refused as an invalid path.
  fs::create_symlink(tmp_.At("secret.md"), tmp_.At("s/references/out.md"));
  Install(store);

  const std::string a_md = R"({"resource":{"path":"references/a.md","kind":"references",)"
                           R"("media_type":"text/markdown; charset=utf-8","size":4},"content":"# A\n"})"
                           "\n";
  // Three spellings of one file: plain, with an encoded backslash, and with an encoded "../"
  // behind a folder that doesn't exist. The path is thus tidied as text before the disk is
  // touched, and the answer shows the tidied form.
  for (const char* path : {"references/a.md", "references%5Ca.md", "references/sub/..%2Fa.md"}) {
    auto r = Get(std::string("/skills/s/resources/") + path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.body, a_md) << path;
  }
  auto exact = Get("/skills/s/resources/assets/exact.txt");
  EXPECT_EQ(exact.status, 200);
  auto exact_body = core::Parse(exact.body);
  ASSERT_TRUE(exact_body);
  EXPECT_EQ((*exact_body)["resource"]["size"], 1048576);
  EXPECT_EQ((*exact_body)["content"].get<std::string>().size(), 1048576u);

  struct Case {
    std::string path;
    int status;
    std::string answer;
  };
  const std::string invalid = ErrorAnswer("SKILL_RESOURCE_PATH_INVALID", "技能资源路径非法");
  // The rows pin which check wins. docs/a.md doesn't exist, yet it is an invalid path and not a
  // missing file, because docs is not a resource folder. "scripts" names a folder without a file,
  // and %00 decodes to a zero byte inside the name.
  const std::vector<Case> cases = {
      {"/skills/nope/resources/references/a.md", 404, ErrorAnswer("SKILL_NOT_FOUND", "技能不存在: nope")},
      {"/skills/s/resources/references/none.md", 404, ErrorAnswer("SKILL_RESOURCE_NOT_FOUND", "技能资源不存在")},
      {"/skills/s/resources/scripts", 400, invalid},
      {"/skills/s/resources/..%2Fx", 400, invalid},
      {"/skills/s/resources/docs/a.md", 400, invalid},
      {"/skills/s/resources/references/out.md", 400, invalid},
      {"/skills/s/resources/references/a.md%00.png", 400, invalid},
      {"/skills/s/resources/assets/over.txt", 413, ErrorAnswer("SKILL_RESOURCE_TOO_LARGE", "技能资源超过预览上限")},
      {"/skills/s/resources/assets/logo.png", 415, ErrorAnswer("SKILL_RESOURCE_NOT_TEXT", "技能资源不是文本文件")},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.path;
  }
}

}  // namespace
}  // namespace talveron::server::agentapi
