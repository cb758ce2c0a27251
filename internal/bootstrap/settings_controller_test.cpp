// The pieces of the settings controller on their own: the endpoint
// defaults, the cross-checks, the file's bytes and its replacement.
#include "internal/bootstrap/settings_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/store/store_testing.h"
#include "pkg/config/config.h"
#include "pkg/core/json.h"
#include "pkg/llm/llm.h"

namespace talveron::bootstrap {
namespace {

namespace fs = std::filesystem;

// Calls the settings controller's free functions directly, with no server or reloader behind them,
// and compares the trees, error texts and bytes they give back. Trees are written as JSON text and
// parsed by the helper below. The profile tests share a fixture that copies the agent templates
// and makes the role "query" name the endpoint "gpt", so an endpoint set passes or fails by
// whether it holds "gpt". File replacement is checked in a temporary folder by content, permission
// bits and the number of files left.
core::Json J(std::string_view text) {
  auto v = core::Parse(text);
  EXPECT_TRUE(v) << text;
  // Text that does not parse fails the test through EXPECT but does not stop it; the caller goes
  // on with a null value instead of dereferencing an error.
  return v ? *v : core::Json();
}

// A file that cannot be opened reads as the empty string, so it shows up as a mismatch in the
// comparison.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned ModeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

TEST(MaterializeProviderDefaultsTest, OnlyNewOpenAIEndpointsWithoutOptions) {
  // Newness is judged by name against this tree, so "old" is the one endpoint that counts as
  // existing.
  const core::Json current = J(R"({"llm":{"providers":{"old":{"component":"openai"}}}})");
  struct Case {
    std::string_view merged, want;
  } cases[] = {
      {R"({"llm":{"providers":{"new":{"component":"openai"}}}})",
       R"({"llm":{"providers":{"new":{"component":"openai","options":{"timeout_seconds":300,"max_tokens":16384}}}}})"},
      // Existing endpoints, other drivers and endpoints that carry options
      // (even empty or null) are left alone.
      {R"({"llm":{"providers":{"old":{"component":"openai"}}}})",
       R"({"llm":{"providers":{"old":{"component":"openai"}}}})"},
      {R"({"llm":{"providers":{"c":{"component":"claude"}}}})",
       R"({"llm":{"providers":{"c":{"component":"claude"}}}})"},
      {R"({"llm":{"providers":{"e":{"component":"openai","options":{}}}}})",
       R"({"llm":{"providers":{"e":{"component":"openai","options":{}}}}})"},
      {R"({"llm":{"providers":{"n":{"component":"openai","options":null}}}})",
       R"({"llm":{"providers":{"n":{"component":"openai","options":null}}}})"},
      {R"({"llm":{"providers":{"s":"openai"}}})", R"({"llm":{"providers":{"s":"openai"}}})"},
      {R"({"llm":{"providers":[]}})", R"({"llm":{"providers":[]}})"},
      {R"({"llm":5})", R"({"llm":5})"},
  };
  // Whole trees are compared, so an added key anywhere fails too. The cases of the wrong shape
  // must pass through unchanged, because a patch gets its defaults before it is decoded and its
  // schema checked.
  for (const auto& c : cases) {
    core::Json merged = J(c.merged);
    MaterializeProviderDefaults(current, merged);
    EXPECT_EQ(merged, J(c.want)) << c.merged;
  }
  // Without endpoints in the current tree, every one is new.
  core::Json merged = J(R"({"llm":{"providers":{"old":{"component":"openai"}}}})");
  MaterializeProviderDefaults(J("{}"), merged);
  EXPECT_TRUE(merged["llm"]["providers"]["old"].contains("options"));
}

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profiles_ = dir_.path() / "agents";
    fs::copy(TALVERON_AGENT_TEMPLATES_DIR, profiles_, fs::copy_options::recursive);
    // Appending keeps the template's other keys, so the role still loads and now names a model.
    std::ofstream(profiles_ / "query" / "role.yaml", std::ios::app) << "model: gpt\n";
    fs::create_directories(profiles_ / "notes");  // no role.yaml: not a role
    std::ofstream(profiles_ / "README.md") << "not a folder\n";
  }

  // An empty list leaves the default configuration as it is; a listed name replaces an endpoint
  // the defaults may hold under it.
  static config::Config WithEndpoints(std::initializer_list<std::string> names) {
    config::Config cfg = config::Default();
    for (const auto& name : names) {
      config::LLMProviderConfig endpoint;
      endpoint.Component = "openai";
      endpoint.Model = "m";
      cfg.LLM.Providers[name] = endpoint;
    }
    return cfg;
  }

  store::TempDir dir_;
  fs::path profiles_;
};

TEST_F(ProfilesTest, RoleModelsMustNameAnEndpoint) {
  // The two registries in this test differ only in "gpt", so the folder's roles pass with one and
  // fail with the other.
  auto with_gpt = llm::Registry::Load(WithEndpoints({"gpt"}).LLM);
  ASSERT_TRUE(with_gpt);
  EXPECT_TRUE(ValidateAgentModelReferences(profiles_.string(), **with_gpt));

  auto without = llm::Registry::Load(WithEndpoints({}).LLM);
  ASSERT_TRUE(without);
  auto refused = ValidateAgentModelReferences(profiles_.string(), **without);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "Agent \"query\" 的 model 引用了不存在的 LLM 端点 \"gpt\"，请先调整 Agent 配置再删除端点: "
            "模型端点 \"gpt\" 不存在于 llm.providers");

  // The ideographic space U+3000 counts as blank beside ASCII space and tab. The registry without
  // "gpt" shows that a blank name is not looked up.
  EXPECT_TRUE(ValidateModelReference(**without, "a", "model", " \t\u3000"));

  auto missing = ValidateAgentModelReferences((dir_.path() / "none").string(), **with_gpt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("读取 Agent profile 目录失败: ")) << missing.error().Message();

  // Truncating leaves a role of two keys that does not load. The registry here does hold "gpt", so
  // the refusal comes from loading, not from the model reference.
  std::ofstream(profiles_ / "query" / "role.yaml", std::ios::trunc) << "name: query\nmode: observer\n";
  auto broken = ValidateAgentModelReferences(profiles_.string(), **with_gpt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("加载 Agent \"query\" 的 profile 失败: "))
      << broken.error().Message();
}

TEST_F(ProfilesTest, ProfilesAreReadOnlyWhenTheModelsOrTheirFolderChange) {
  config::Config current = WithEndpoints({"gpt"});
  // This folder is never created, so a read of it becomes visible as a refusal.
  current.Agents.ProfilesDir = (dir_.path() / "gone").string();
  // Unchanged llm and folder: the (missing) folder is not read.
  config::Config next = current;
  next.Log.Level = "debug";
  EXPECT_TRUE(ValidateSemantics(current, next));

  // The endpoint names stay the same; one changed model name is enough for the llm section to
  // differ and the folder to be read.
  next.LLM.Providers["gpt"].Model = "m2";
  auto refused = ValidateSemantics(current, next);
  ASSERT_FALSE(refused);
  const app::PatchReject* reject = app::AsPatchReject(refused.error());
  ASSERT_NE(reject, nullptr);
  EXPECT_EQ(reject->status, 400);
  EXPECT_EQ(reject->code, "BAD_REQUEST");
  EXPECT_TRUE(reject->message.starts_with("读取 Agent profile 目录失败: ")) << reject->message;

  next.Agents.ProfilesDir = profiles_.string();
  EXPECT_TRUE(ValidateSemantics(current, next));
  // The folder is readable by now, so what is left to refuse is the role's reference to the
  // endpoint just removed.
  next.LLM.Providers.erase("gpt");
  next.LLM.Providers["other"] = next.LLM.Providers["mock"];
  auto dangling = ValidateSemantics(current, next);
  ASSERT_FALSE(dangling);
  // The refusal is still found through a wrapping.
  core::Error wrapped = core::Error::Wrap("outer", dangling.error());
  ASSERT_NE(app::AsPatchReject(wrapped), nullptr);
  EXPECT_NE(app::AsPatchReject(wrapped)->message.find("引用了不存在的 LLM 端点 \"gpt\""), std::string::npos);
}

TEST(NextYAMLTest, TheHeaderLineThenTheSortedTree) {
  // "log" comes first in the input and second in the output, which shows the sorting.
  auto bytes = NextYAML(J(R"({"log":{"level":"debug"},"execution":{"allow_host":true}})"));
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, std::string(kSettingsFileHeader) + "\nexecution:\n  allow_host: true\nlog:\n  level: debug\n");
  EXPECT_EQ(bytes->find('\n') + 1, 95u);
}

TEST(WriteConfigFileTest, ReplacesTheFileKeepingItsModeAndMakesNewOnesPrivate) {
  store::TempDir dir;
  const fs::path path = dir.path() / "talveron-server.yaml";
  ASSERT_TRUE(WriteConfigFile(path.string(), "a: 1\n"));
  EXPECT_EQ(ReadAll(path), "a: 1\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  // 0644 differs from the 0600 of a new file, so finding it after the next write proves the bits
  // were carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteConfigFile(path.string(), "b: 2\n"));
  EXPECT_EQ(ReadAll(path), "b: 2\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  size_t files = 0;
  // A leftover temporary file would raise this count to 2.
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);

  // A folder in its place cannot be replaced: it stays, nothing is left beside it.
  const fs::path blocked = dir.path() / "blocked.yaml";
  // The inner folder lets the test see that the blocked folder kept its contents, not just its
  // name.
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(WriteConfigFile(blocked.string(), "c: 3\n"));
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace talveron::bootstrap
