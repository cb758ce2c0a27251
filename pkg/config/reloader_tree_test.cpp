/*
 * Checks the JSON tree form of a configuration: Tree builds it from a Config and DecodeTree turns
 * it back, while TreeHash, MergeTree, PatchPaths and TreeYAML work on the tree in between. The
 * round trip tests send a record through both directions and compare whole records; the rest feed
 * JSON literals in through J. The last test chains the steps in the order an edit needs: tree,
 * merge, decode, then a comparison with a record edited by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/config/reloader.h"

namespace talveron::config {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A literal that does not parse is recorded as a failure without ending the test, and a null value
// is handed back so that the caller never dereferences an empty result.
Json J(std::string_view text) {
  auto v = core::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Builds on Default, so the built-in mock provider stays beside gpt. The values set here are of
// many kinds (text, lists, free options, prices, a duration, a flag), so a field lost on the way
// through the tree shows up when records are compared.
Config Sample() {
  Config cfg = Default();
  LLMProviderConfig gpt;
  gpt.Component = "openai";
  gpt.BaseURL = "https://api.example.com/v1";
  gpt.Model = "gpt-4o";
  gpt.Capabilities = {"text", "tool_call", "image"};
  gpt.Options = {{"max_tokens", 16384}, {"temperature", 0.7}, {"timeout_seconds", 300}};
  gpt.Price = {0.0025, 0.01};
  cfg.LLM.Providers["gpt"] = gpt;
  cfg.LLM.Default = "gpt";
  MCPServerConfig fs;
  fs.Name = "fs";
  fs.Transport = "stdio";
  fs.Command = "mcp-fs";
  fs.Args = {"--root", "/data"};
  fs.Env = {"A=1"};
  fs.Enabled = true;
  fs.Risk = "high";
  cfg.MCPServers = {fs};
  cfg.Server.ReadTimeout = std::chrono::seconds(90);
  cfg.Execution.AllowHost = true;
  return cfg;
}

TEST(TreeTest, HoldsEveryKeyWithDurationsAsText) {
  auto tree = Tree(Default());
  ASSERT_TRUE(tree) << tree.error().Message();
  const Json& t = *tree;
  for (const char* section : {"server", "log", "store", "llm", "agents", "skills", "execution", "simulation",
                              "robot_runtime", "mcp_servers"}) {
    EXPECT_TRUE(t.contains(section)) << section;
  }
  EXPECT_EQ(t["server"]["http_addr"], ":8080");
  EXPECT_EQ(t["server"]["read_timeout"], "10s");
  EXPECT_EQ(t["execution"]["allow_host"], false);
  EXPECT_EQ(t["robot_runtime"]["ability_port_first"], 18100);
  // An empty list must be present as an array, not left out or written as null.
  EXPECT_EQ(t["mcp_servers"], Json::array());
  const Json& mock = t["llm"]["providers"]["mock"];
  EXPECT_EQ(mock["service"], "");
  EXPECT_EQ(mock["base_url"], "");
  EXPECT_EQ(mock["options"], Json::object());
  EXPECT_EQ(mock["price"]["prompt"], 0);
}

// Comparing whole records covers the fields that have no check of their own. The timeout is
// checked again by itself because it crosses the tree as text and has to come back as 90 seconds.
TEST(TreeTest, DecodeTreeRoundTrip) {
  Config cfg = Sample();
  auto tree = Tree(cfg);
  ASSERT_TRUE(tree) << tree.error().Message();
  auto back = DecodeTree(*tree);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, cfg);
  EXPECT_EQ(back->Server.ReadTimeout, std::chrono::seconds(90));
}

TEST(TreeTest, DecodeTreeStartsFromAnEmptyRecord) {
  auto back = DecodeTree(J(R"({"log":{"level":"debug"},"server":{"read_timeout":"1m30s"}})"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Log.Level, "debug");
  EXPECT_EQ(back->Server.ReadTimeout, std::chrono::seconds(90));
  EXPECT_EQ(back->Server.HTTPAddr, "");  // no defaults
  EXPECT_TRUE(back->LLM.Providers.empty());
}

// A JSON string is text whatever it spells. The decoder refuses a number where text belongs, so
// "8080" must not turn into 8080 on the way.
TEST(TreeTest, DecodeTreeKeepsTextsThatLookLikeOtherTypes) {
  auto back = DecodeTree(J(R"({"server":{"http_addr":"8080"},"log":{"level":"true"},"store":{"driver":"null"},
      "llm":{"providers":{"p":{"component":"openai","model":"1.5","options":{"n":1.0,"s":"2"}}}}})"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Server.HTTPAddr, "8080");
  EXPECT_EQ(back->Log.Level, "true");
  EXPECT_EQ(back->Store.Driver, "null");
  EXPECT_EQ(back->LLM.Providers["p"].Model, "1.5");
  // 1.0 has to stay a float; collapsed to the integer 1 it would change the type of the option.
  EXPECT_TRUE(back->LLM.Providers["p"].Options["n"].is_number_float());
  EXPECT_EQ(back->LLM.Providers["p"].Options["s"], "2");
}

// Written plain in YAML, many of these would be read as something else: "#c" as a comment, "~" as
// null, "0x1F" as an integer, "*ref" as an alias. Others lose their outer spaces or break the
// syntax.
TEST(TreeTest, AwkwardTextsSurviveTheRoundTrip) {
  for (const char* text :
       {"a: b", "#c",     "- d", "line1\nline2", " lead", "trail ",  "中文 路径", "~", "0x1F", "1e3", ".inf",
        "'q'",  "\"dq\"", "[x]", "{y}",          "*ref",  "&anchor", "!tag",      "%", "@",    "`"}) {
    Config cfg = Default();
    cfg.Skills.Dir = text;
    // The text serves as key and as value, since both have to survive.
    cfg.LLM.Providers["mock"].Options = {{text, text}};
    auto tree = Tree(cfg);
    ASSERT_TRUE(tree) << text << ": " << tree.error().Message();
    EXPECT_EQ((*tree)["skills"]["dir"], text);
    auto back = DecodeTree(*tree);
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    EXPECT_EQ(back->Skills.Dir, text);
    EXPECT_EQ(back->LLM.Providers["mock"].Options, cfg.LLM.Providers["mock"].Options) << text;
  }
}

TEST(TreeTest, DecodeTreeReturnsTheSchemaErrorUnwrapped) {
  auto bad = DecodeTree(J(R"({"llm":{"providers":{"p":{"api_key":"sk-1"}}},"server":{"read_timeout":10}})"));
  ASSERT_FALSE(bad);
  // The payload must be reachable with its list of problems, so a caller need not take the message
  // apart.
  const auto* v = bad.error().As<ValidationError>();
  ASSERT_NE(v, nullptr) << bad.error().Message();
  EXPECT_THAT(v->Problems, ElementsAre("llm.providers.p.api_key: 未知配置键",
                                       "server.read_timeout: 类型错误：应为字符串，实际为 !!int"));
  EXPECT_TRUE(bad.error().Message().starts_with("配置 schema 校验未通过，共 2 处问题:")) << bad.error().Message();
}

TEST(TreeHashTest, StableAndSensitive) {
  auto tree = Tree(Sample());
  ASSERT_TRUE(tree);
  auto h1 = TreeHash(*tree);
  auto h2 = TreeHash(*Tree(Sample()));
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(*h1, *h2);
  // 64 hex digits carry 256 bits, and the next check pins them to lower case.
  EXPECT_EQ(h1->size(), 64u);
  EXPECT_EQ(h1->find_first_not_of("0123456789abcdef"), std::string::npos);

  // Key order does not matter; any value does.
  EXPECT_EQ(*TreeHash(J(R"({"a":1,"b":{"c":2,"d":3}})")), *TreeHash(J(R"({"b":{"d":3,"c":2},"a":1})")));
  // One option moved from 0.7 to 0.8 is enough to change the hash, even deep inside a provider.
  Config changed = Sample();
  changed.LLM.Providers["gpt"].Options["temperature"] = 0.8;
  EXPECT_NE(*h1, *TreeHash(*Tree(changed)));
  changed = Sample();
  changed.Skills.Dir = "elsewhere";
  EXPECT_NE(*h1, *TreeHash(*Tree(changed)));
}

// JSON has no spelling for NaN, so a tree that holds one has no canonical text to hash and must
// give an error.
TEST(TreeHashTest, RefusesNonFiniteNumbers) {
  Json tree = {{"x", std::numeric_limits<double>::quiet_NaN()}};
  auto h = TreeHash(tree);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Message().starts_with("规范化配置树失败: ")) << h.error().Message();
}

TEST(MergeTreeTest, MergePatchRules) {
  struct Case {
    const char* base;
    const char* patch;
    const char* want;
  };
  // Null deletes a key where both sides hold an object: {"b":1,"c":2} patched with
  // {"b":null,"d":3} gives {"c":2,"d":3}. Where the base has no such key, the patch value is taken
  // as it is, so the null inside a new "b" survives. Lists are replaced whole, and a null for an
  // absent key changes nothing.
  const Case cases[] = {
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":null,"d":3}})", R"({"a":{"c":2,"d":3}})"},
      {R"({"a":{"b":1,"c":2}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":1})", R"({"b":{"c":null,"d":[1,2]}})", R"({"a":1,"b":{"c":null,"d":[1,2]}})"},
      {R"({"a":[1,2],"x":"y"})", R"({"a":[3],"x":null,"z":null})", R"({"a":[3]})"},
      {R"({"a":{"b":{"c":1}}})", R"({})", R"({"a":{"b":{"c":1}}})"},
  };
  for (const auto& c : cases) {
    Json base = J(c.base);
    Json patch = J(c.patch);
    // Copies taken before the merge show that neither argument is altered.
    Json base_before = base, patch_before = patch;
    Json got = MergeTree(base, patch);
    EXPECT_EQ(core::Marshal(got), core::Marshal(J(c.want))) << c.base << " + " << c.patch;
    EXPECT_EQ(base, base_before);
    EXPECT_EQ(patch, patch_before);
  }
}

// A null and an empty list count as leaves, while an empty object such as "e" yields no path.
// Sorting goes by bytes, which puts "B" ahead of the lower case names.
TEST(PatchPathsTest, LeavesSorted) {
  EXPECT_THAT(PatchPaths(J(R"({"a":{"b":null,"d":3},"e":{}})")), ElementsAre("a.b", "a.d"));
  EXPECT_THAT(PatchPaths(J(R"({"mcp_servers":[],"llm":{"providers":{"x":{"model":"m","options":{"t":1}}}},"B":1})")),
              ElementsAre("B", "llm.providers.x.model", "llm.providers.x.options.t", "mcp_servers"));
  EXPECT_THAT(PatchPaths(J("{}")), IsEmpty());
}

TEST(TreeYAMLTest, WritesEveryObjectWithSortedKeysAndReadsBackTheSameTree) {
  Json tree = J(R"({"log":{"level":"debug"},"execution":{"allow_host":true},
    "llm":{"providers":{"z":{"options":{},"capabilities":[]},"a":{"model":"8080","price":{"prompt":0.5}}}}})");
  auto yaml = TreeYAML(tree);
  ASSERT_TRUE(yaml) << yaml.error().Message();
  // The model is quoted because a bare 8080 would read back as an integer, and empty containers
  // are written as [] and {} so that they do not read as null.
  EXPECT_EQ(*yaml,
            "execution:\n  allow_host: true\n"
            "llm:\n  providers:\n    a:\n      model: \"8080\"\n      price:\n        prompt: 0.5\n"
            "    z:\n      capabilities: []\n      options: {}\n"
            "log:\n  level: debug\n");
  auto back = DecodeTree(tree);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->LLM.Providers["a"].Model, "8080");
}

TEST(TreeTest, EditThroughTheTree) {
  // What the settings service does: tree and hash of the current
  // configuration, a merged edit, decoded back.
  Config cfg = Sample();
  auto tree = Tree(cfg);
  ASSERT_TRUE(tree);
  // The null removes the mock provider and leaves gpt alone, which is why the expected record
  // erases that one entry.
  Json patch = J(R"({"log":{"level":"debug"},"llm":{"providers":{"mock":null}}})");
  auto merged = DecodeTree(MergeTree(*tree, patch));
  ASSERT_TRUE(merged) << merged.error().Message();
  Config want = cfg;
  want.Log.Level = "debug";
  want.LLM.Providers.erase("mock");
  EXPECT_EQ(*merged, want);
  // A deletion is listed like any other change, and the result is sorted, not in the order of the
  // patch.
  EXPECT_THAT(PatchPaths(patch), ElementsAre("llm.providers.mock", "log.level"));
}

}  // namespace
}  // namespace talveron::config
