/*
 * Pins down how configuration documents are checked and decoded, including the exact problem
 * texts. The first group drives ValidateYAML through ProblemsOf and compares lists of problems;
 * the next looks at scalar tags and at the conversion of YAML to JSON. The rest decode documents
 * with ParseYAML, which overlays the defaults, or with DecodeYAMLOnto, which starts from a given
 * record, and read durations. Expected messages are compared literally in many places, so a change
 * of wording in the walker has to be made here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/config/yaml.h"
#include "pkg/core/json.h"

namespace talveron::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives an empty list when the document passes. An error of another kind becomes a marked entry,
// so the comparison fails with a readable text instead of dereferencing a null pointer.
std::vector<std::string> ProblemsOf(const std::string& yaml) {
  auto st = ValidateYAML(yaml);
  if (st) return {};
  const auto* v = st.error().As<ValidationError>();
  if (!v) return {"<not a ValidationError> " + st.error().Message()};
  return v->Problems;
}

TEST(SchemaTest, ReportsEveryProblemInDocumentOrder) {
  auto st = ValidateYAML("server:\n  read_timeout: 10\nllm:\n  providers:\n    gpt:\n      api_key: x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "配置 schema 校验未通过，共 2 处问题:\n"
            "  - server.read_timeout: 类型错误：应为字符串，实际为 !!int\n"
            "  - llm.providers.gpt.api_key: 未知配置键");

  // The schema declares server and store ahead of mcp_servers, yet mcp_servers is reported first
  // because the document has it first.
  EXPECT_THAT(ProblemsOf("mcp_servers:\n  - name: a\n    secret: 1\n"
                         "server:\n  http_addr: 8080\n"
                         "store:\n  driver: [x]\n"),
              ElementsAre("mcp_servers[0].secret: 未知配置键", "server.http_addr: 类型错误：应为字符串，实际为 !!int",
                          "store.driver: 类型错误：应为字符串，实际为 !!seq"));
}

// Each row is a small document with the full list of problems it must give. Worth noting are the
// rows for null: an empty section and a null text field are both refused. The word yes is plain
// text and no flag, and 99999999999999999999 counts as an integer by its tag but does not fit 64
// bits.
TEST(SchemaTest, ProblemTable) {
  struct Case {
    const char* yaml;
    // An empty list means the document must pass, as the last rows do, with nothing but comments
    // or a bare document marker among them.
    std::vector<std::string> want;
  } cases[] = {
      {"- a\n- b\n", {"<root>: 类型错误：应为键值映射，实际为标量或列表"}},
      {"just text\n", {"<root>: 类型错误：应为键值映射，实际为标量或列表"}},
      {"bogus: 1\n", {"bogus: 未知配置键"}},
      {"server: 5\n", {"server: 类型错误：应为键值映射，实际为标量或列表"}},
      {"server:\n", {"server: 类型错误：应为键值映射，实际为标量或列表"}},
      {"mcp_servers:\n  name: x\n", {"mcp_servers: 类型错误：应为列表"}},
      {"mcp_servers:\n  - name: a\n  - name: b\n    token: t\n", {"mcp_servers[1].token: 未知配置键"}},
      {"mcp_servers:\n  - plain\n", {"mcp_servers[0]: 类型错误：应为键值映射，实际为标量或列表"}},
      {"llm:\n  providers: [a]\n", {"llm.providers: 类型错误：应为键值映射"}},
      {"llm:\n  providers:\n    gpt: x\n", {"llm.providers.gpt: 类型错误：应为键值映射，实际为标量或列表"}},
      {"server:\n  http_addr: true\n", {"server.http_addr: 类型错误：应为字符串，实际为 !!bool"}},
      {"server:\n  http_addr: ~\n", {"server.http_addr: 类型错误：应为字符串，实际为 !!null"}},
      {"server:\n  http_addr:\n", {"server.http_addr: 类型错误：应为字符串，实际为 !!null"}},
      {"server:\n  http_addr: 1.5\n", {"server.http_addr: 类型错误：应为字符串，实际为 !!float"}},
      {"server:\n  http_addr: {a: b}\n", {"server.http_addr: 类型错误：应为字符串，实际为 !!map"}},
      {"server:\n  http_addr: !custom x\n", {"server.http_addr: 类型错误：应为字符串，实际为 !custom"}},
      {"server:\n  read_timeout: abc\n", {"server.read_timeout: 类型错误：解析时长 \"abc\" 失败: 无效的时长 \"abc\""}},
      {"execution:\n  allow_host: yes\n", {"execution.allow_host: 类型错误：无法把 !!str \"yes\" 读作布尔值"}},
      {"execution:\n  allow_host: \"true\"\n", {"execution.allow_host: 类型错误：无法把 !!str \"true\" 读作布尔值"}},
      {"robot_runtime:\n  ability_port_first: 1.5\n",
       {"robot_runtime.ability_port_first: 类型错误：无法把 !!float \"1.5\" 读作有符号 64 位整数"}},
      {"robot_runtime:\n  ability_port_first: 99999999999999999999\n",
       {"robot_runtime.ability_port_first: 类型错误：无法把 !!int \"99999999999999999999\" 读作有符号 64 位整数"}},
      {"llm:\n  providers:\n    g:\n      price:\n        prompt: cheap\n",
       {"llm.providers.g.price.prompt: 类型错误：无法把 !!str \"cheap\" 读作浮点数"}},
      {"llm:\n  providers:\n    g:\n      capabilities: text\n",
       {"llm.providers.g.capabilities: 类型错误：无法把 !!str \"text\" 读作字符串列表"}},
      {"llm:\n  providers:\n    g:\n      capabilities: [[a]]\n",
       {"llm.providers.g.capabilities: 类型错误：无法把 !!seq 读作字符串"}},
      {"llm:\n  providers:\n    g:\n      options: [1]\n",
       {"llm.providers.g.options: 类型错误：无法把 !!seq 读作键值映射"}},
      {"server:\n  read_timeout: 1m30s\n  http_addr: \":8080\"\n  ws_addr: !!str 8081\n", {}},
      {"", {}},
      {"# only a comment\n\n# another\n", {}},
      {"---\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProblemsOf(c.yaml), c.want) << c.yaml;
  }
}

// Without a parsed document there is nothing to walk, so the error comes straight from the parser
// and has no list of problems attached.
TEST(SchemaTest, SyntaxErrorStopsTheCheck) {
  auto st = ValidateYAML("server: [1\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("yaml 语法错误: "));
  EXPECT_EQ(st.error().As<ValidationError>(), nullptr);
}

// What the file holds is shown quoted where it has bytes a terminal would
// act on: keys in paths, values, and the parser's own messages.
TEST(SchemaTest, BytesFromTheFileAreQuotedInProblems) {
  // Only the path element that needs it is quoted: server stays bare while the key with the tab is
  // quoted behind it.
  EXPECT_THAT(ProblemsOf("\"\\e[2J\": 1\nserver:\n  \"a\\tb\": x\n"),
              ElementsAre("\"\\x1b[2J\": 未知配置键", "server.\"a\\tb\": 未知配置键"));
  EXPECT_THAT(ProblemsOf("execution:\n  allow_host: \"\\r\\e]0;x\\a\"\n"),
              ElementsAre("execution.allow_host: 类型错误：无法把 !!str \"\\r\\x1b]0;x\\a\" 读作布尔值"));
  // The provider name is chosen by the document, so it needs the same care as a key of the schema
  // when it becomes part of a path.
  EXPECT_THAT(ProblemsOf("llm:\n  providers:\n    \"g\\n\":\n      model: 1\n"),
              ElementsAre("llm.providers.\"g\\n\".model: 类型错误：应为字符串，实际为 !!int"));
  // A syntax error naming a character of the file.
  auto st = ValidateYAML("a: \"\\\x07\"\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("yaml 语法错误: "));
  // The message may name the character, but neither a raw bell nor a raw escape may appear in it.
  for (char c : st.error().Message()) EXPECT_FALSE(c == '\x07' || c == '\x1b') << st.error().Message();
}

// The depth limit has to be reported as such, with a position, for flow lists, flow mappings and
// block lists alike. The pattern leaves the limit itself open, so it can change without touching
// this test.
TEST(SchemaTest, NestingPastTheParsersDepthSaysSo) {
  for (std::string opener : {"[", "{a: ", "- "}) {
    std::string doc;
    // Flow openers are simply repeated. A block list nests by indentation instead, so level i puts
    // its dash after 2*i spaces on a line of its own. The brackets are never closed, so the depth
    // error has to come before the parser misses them.
    for (int i = 0; i < 700; ++i) doc += opener == "- " ? std::string(static_cast<size_t>(i) * 2, ' ') + "-\n" : opener;
    auto st = ValidateYAML(doc);
    ASSERT_FALSE(st) << opener;
    EXPECT_THAT(st.error().Message(),
                ::testing::MatchesRegex("yaml 语法错误: 第 [0-9]+ 行第 [0-9]+ 列：嵌套层数过深（超过 [0-9]+ 层）"))
        << opener;
  }
}

// The path stops at options whatever lies inside, and the detail names the offending value.
// Explicit tags force a type the text cannot be read as, which plain scalars would not do: a bare
// x is just text.
TEST(SchemaTest, OptionValuesThatCannotBeRead) {
  EXPECT_THAT(ProblemsOf("llm:\n  providers:\n    g:\n      options: {[a]: 1}\n"),
              ElementsAre("llm.providers.g.options: 类型错误：无法把 !!seq 用作映射的键"));
  EXPECT_THAT(ProblemsOf("llm:\n  providers:\n    g:\n      options: {a: !!bool yes}\n"),
              ElementsAre("llm.providers.g.options: 类型错误：无法把 !!bool \"yes\" 读作布尔值"));
  EXPECT_THAT(ProblemsOf("llm:\n  providers:\n    g:\n      options: {a: !!int x}\n"),
              ElementsAre("llm.providers.g.options: 类型错误：无法把 !!int \"x\" 读作整数"));
  EXPECT_THAT(ProblemsOf("llm:\n  providers:\n    g:\n      options: {a: !!float x}\n"),
              ElementsAre("llm.providers.g.options: 类型错误：无法把 !!float \"x\" 读作浮点数"));
}

// Near misses stay text: 1_000 with its underscore, 0x without digits, 10s with a unit, and yes.
TEST(SchemaTest, ScalarTags) {
  struct Case {
    const char* text;
    const char* tag;
  } cases[] = {
      {"abc", "!!str"},    {"10", "!!int"},    {"-3", "!!int"},     {"+3", "!!int"},    {"0x1F", "!!int"},
      {"0o17", "!!int"},   {"1.5", "!!float"}, {".5", "!!float"},   {"1e3", "!!float"}, {"-.inf", "!!float"},
      {".NaN", "!!float"}, {"true", "!!bool"}, {"False", "!!bool"}, {"yes", "!!str"},   {"null", "!!null"},
      {"~", "!!null"},     {"1_000", "!!str"}, {"1.2.3", "!!str"},  {"0x", "!!str"},    {"10s", "!!str"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePlainTag(c.text), c.tag) << c.text;
    // The same text is also loaded as a mapping value, so the resolver and the tag of a parsed
    // node have to agree.
    EXPECT_EQ(NodeTag(YAML::Load(std::string("v: ") + c.text)["v"]), c.tag) << c.text;
  }
  // Quotes and block style make 10 a text, but an explicit tag outranks the quotes.
  EXPECT_EQ(NodeTag(YAML::Load("v: '10'")["v"]), "!!str");
  EXPECT_EQ(NodeTag(YAML::Load("v: |\n  10\n")["v"]), "!!str");
  EXPECT_EQ(NodeTag(YAML::Load("v: !!int '10'")["v"]), "!!int");
}

// YAMLToJson is a conversion of its own with other wording than the option reader in the walker:
// it names the line instead of a path, and it refuses a repeated key itself.
TEST(YAMLToJsonTest, ValuesAndRefusals) {
  struct Case {
    const char* yaml;
    const char* json;  // compact JSON, or the error text
    // Decides how the field above is read: as JSON to compare with, or as the whole error message.
    bool ok;
  } cases[] = {
      {"", "null", true},
      {"b: 1\na: [x, 2, 1.5, true, ~, '3']\nc: {z: -.5e1, y: 0x10}\n",
       R"({"a":["x",2,1.5,true,null,"3"],"b":1,"c":{"y":16,"z":-5.0}})", true},
      {"? [a]\n: 1\n", "第 1 行: 映射的键必须是标量，实际为 !!seq", false},
      {"a: 1\nb: 2\na: 3\n", "第 3 行: 键 \"a\" 重复（首次出现在第 1 行）", false},
      {"a:\n  - x: !!int abc\n", "第 2 行: \"abc\" 不是合法的 !!int 值", false},
      {"v: !!bool yes\n", "第 1 行: \"yes\" 不是合法的 !!bool 值", false},
      {"v: 2024-01-02\nw: !custom x\n", R"({"v":"2024-01-02","w":"x"})", true},
  };
  for (const auto& c : cases) {
    auto v = YAMLToJson(YAML::Load(c.yaml));
    if (!c.ok) {
      ASSERT_FALSE(v) << c.yaml;
      EXPECT_EQ(v.error().Message(), c.json);
      continue;
    }
    ASSERT_TRUE(v) << c.yaml << ": " << v.error().Message();
    // Parsing the expected text lets the rows compare values rather than spelling: -.5e1 is -5.0
    // and 0x10 is 16.
    EXPECT_EQ(*v, core::Json::parse(c.json)) << c.yaml;
  }
  // Checked outside the table because JSON text cannot spell an infinity.
  auto inf = YAMLToJson(YAML::Load("-.inf"));
  ASSERT_TRUE(inf);
  EXPECT_EQ(*inf, -std::numeric_limits<double>::infinity());
}

// All four forms hold no content, so the check passes and the decoder hands the defaults back
// untouched.
TEST(ParseYAMLTest, EmptyOrCommentOnlyGivesDefaults) {
  for (const char* doc : {"", "# nothing here\n", "\n\n", "---\n"}) {
    auto cfg = ParseYAML(doc);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(*cfg, Default()) << doc;
  }
}

TEST(ParseYAMLTest, FileOverlaysDefaults) {
  auto cfg = ParseYAML(
      "server:\n  http_addr: \":9000\"\n  read_timeout: 1m30s\n"
      "llm:\n  default: gpt\n  providers:\n    gpt:\n      component: openai\n      model: gpt-4o\n"
      "      capabilities: [text, image]\n"
      "      options: {temperature: 0.2, max_tokens: 16384, nested: {a: [1, x, null]}, flag: true}\n"
      "      price: {prompt: 1.5, completion: 3}\n"
      "robot_runtime:\n  enabled: true\n  ability_port_first: 20000\n"
      "mcp_servers:\n  - name: docs\n    transport: http\n    endpoint: http://127.0.0.1:9/mcp\n    enabled: true\n"
      "    args: [a, 1]\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The expected record also starts from the defaults, so the comparison shows both that the named
  // keys changed and that everything else was left alone.
  Config want = Default();
  want.Server.HTTPAddr = ":9000";
  want.Server.ReadTimeout = 90s;
  want.LLM.Default = "gpt";
  LLMProviderConfig gpt;
  gpt.Component = "openai";
  gpt.Model = "gpt-4o";
  gpt.Capabilities = {"text", "image"};
  // Option keys come out sorted.
  gpt.Options = core::Json::parse(R"({"flag":true,"max_tokens":16384,"nested":{"a":[1,"x",null]},"temperature":0.2})");
  // The file writes the completion price as the integer 3, which a floating point field accepts.
  gpt.Price = {1.5, 3};
  want.LLM.Providers["gpt"] = gpt;
  want.RobotRuntime.Enabled = true;
  want.RobotRuntime.PortFirst = 20000;
  MCPServerConfig docs;
  docs.Name = "docs";
  docs.Transport = "http";
  docs.Endpoint = "http://127.0.0.1:9/mcp";
  docs.Enabled = true;
  // The bare 1 in the file arrives as text, since list items are taken as written.
  docs.Args = {"a", "1"};
  want.MCPServers = {docs};
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->LLM.Providers.size(), 2u);  // gpt and the built-in mock
}

// The file names only the model of mock, and the fields it leaves out come back empty instead of
// keeping the built-in values. The size stays 1 because the entry is replaced, not added.
TEST(ParseYAMLTest, NamedEndpointReplacesDefaultEntryWhole) {
  auto cfg = ParseYAML("llm:\n  providers:\n    mock:\n      model: other\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->LLM.Providers.size(), 1u);
  const auto& mock = cfg->LLM.Providers.at("mock");
  EXPECT_EQ(mock.Model, "other");
  EXPECT_EQ(mock.Component, "");
  EXPECT_TRUE(mock.Capabilities.empty());
  // Options that were never given are an empty object and not a null.
  EXPECT_EQ(mock.Options, core::Json::object());
}

// The two stages can be told apart by their errors: the check gives a ValidationError without a
// prefix, the decoder a wrapped text.
TEST(ParseYAMLTest, ErrorsAreTheCheckOrTheDecoder) {
  auto bad = ParseYAML("server:\n  read_timeout: 10\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().As<ValidationError>(), nullptr);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("配置 schema 校验未通过，共 1 处问题:"));

  // Both values are valid on their own, so the check lets them through and the decoder refuses the
  // second one, naming both lines.
  auto dup = ParseYAML("log:\n  level: info\n  level: debug\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "解析配置 YAML 失败: 第 3 行：映射键 \"level\" 已在第 2 行定义");

  // Provider names are not schema keys, but repeating one is refused too; otherwise the later
  // entry would silently replace the first.
  auto dup_provider = ParseYAML("llm:\n  providers:\n    a: {}\n    a: {model: x}\n");
  ASSERT_FALSE(dup_provider);
  EXPECT_THAT(dup_provider.error().Message(), HasSubstr("映射键 \"a\" 已在第"));
}

// Decoding onto an empty record adds no defaults, in contrast to ParseYAML: only the level is set.
TEST(DecodeYAMLOntoTest, MissingKeysStayEmpty) {
  auto cfg = DecodeYAMLOnto("log:\n  level: warn\n", Config{});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  Config want;
  want.Log.Level = "warn";
  EXPECT_EQ(*cfg, want);
}

// The text written back is normalized and need not match the input: 1h becomes 1h0m0s, and 10us
// gets the micro sign.
TEST(DurationTest, ReadsAndWritesText) {
  struct Case {
    const char* in;
    Duration d;
    const char* out;
  } cases[] = {
      {"1m30s", 90s, "1m30s"}, {"1.5s", 1500ms, "1.5s"}, {"300ms", 300ms, "300ms"},
      {"1h", 1h, "1h0m0s"},    {"0", 0s, "0s"},          {"1h30m", 90min, "1h30m0s"},
      {"-2s", -2s, "-2s"},     {"10us", 10us, "10µs"},   {"'45s'", 45s, "45s"},
  };
  for (const auto& c : cases) {
    // DurationFromYAML is called directly here, so a bare 0 is accepted; inside a document the
    // schema refuses it for being an integer.
    auto d = DurationFromYAML(YAML::Load(c.in));
    ASSERT_TRUE(d) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.d) << c.in;
    EXPECT_EQ(core::FormatDuration(*d), c.out) << c.in;
  }
  auto map = DurationFromYAML(YAML::Load("{a: 1}"));
  ASSERT_FALSE(map);
  EXPECT_THAT(map.error().Message(), ::testing::StartsWith("时长字段必须为字符串: "));
  auto list = DurationFromYAML(YAML::Load("[1s]"));
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), ::testing::StartsWith("时长字段必须为字符串: "));
  // Apart from zero a number needs a unit, so a bare 10 fails in the parser of the duration,
  // unlike the mapping and the list above, which are refused for not being text.
  auto bad = DurationFromYAML(YAML::Load("10"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("解析时长 \"10\" 失败: "));
}

}  // namespace
}  // namespace talveron::config
