/*
 * Checks the schema compiler and the validator through their public calls: which schemas are
 * refused, what verdict a compiled schema gives, and how errors are located and worded. JSON text
 * goes through J, then CompileText or MustCompile, and the resulting Schema is asked through
 * IsValid, Evaluate or Validate. Several tests are tables of cases that stream the failing case
 * into the assertion, so a broken row can be told from its neighbours. Error texts are matched
 * literally, so rewording a message in the library means changing the expectation here too. The
 * tests share no state; each one builds its own schemas.
 */
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/jsonschema/compiler.h"

namespace talveron::jsonschema {
namespace {

using core::Json;
using testing::HasSubstr;

// Bad JSON is recorded as a non-fatal failure and null is returned in its place, so the calling
// test carries on and may report further failures that stem from the typo.
Json J(std::string_view text) {
  auto parsed = core::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// The fixed name "tool.json" becomes the base of the locations in errors, which is why expected
// messages below start with "tool.json#".
core::Result<Schema> CompileText(std::string_view text) { return Compiler::CompileDocument("tool.json", J(text)); }

// For schemas that must compile. gtest's ASSERT macros need a void function, so after recording
// the message this aborts the whole test program: there is no Schema to return.
Schema MustCompile(std::string_view text) {
  auto schema = CompileText(text);
  EXPECT_TRUE(schema) << text << ": " << (schema ? "" : schema.error().Message());
  if (!schema) std::abort();
  return *schema;
}

TEST(CompileTest, RefusesSchemasThatDoNotCompile) {
  struct Case {
    std::string_view schema;
    std::string_view message_part;
  };
  // The raw strings are JSON, so a doubled backslash is JSON escaping: "(a)\\1" reaches the
  // pattern translator as (a)\1, a back reference.
  const Case cases[] = {
      {R"([1])", "必须是对象或布尔值，实际为 array"},
      {R"({"type": 5})", "\"type\" 不是已知类型: 5"},
      {R"({"type": "strin"})", "不是已知类型: \"strin\""},
      {R"({"type": ["string", "string"]})", "未知或重复的类型"},
      {R"({"minLength": -1})", "\"minLength\" 必须是非负整数"},
      {R"({"maxItems": 1.5})", "\"maxItems\" 必须是非负整数"},
      {R"({"multipleOf": 0})", "\"multipleOf\" 必须大于 0"},
      {R"({"required": "name"})", "\"required\" 必须是字符串数组"},
      {R"({"properties": 1})", "\"properties\" 必须是对象"},
      {R"({"properties": {"a": 1}})", "tool.json#/properties/a 处的 schema 必须是对象或布尔值"},
      {R"({"allOf": []})", "\"allOf\" 必须是非空的 schema 数组"},
      {R"({"pattern": "("})", "无法编译"},
      {R"({"pattern": "(?=a)b"})", "不支持的前后断言（lookaround）"},
      {R"({"pattern": "(a)\\1"})", "不支持的反向引用"},
      {R"({"patternProperties": {"[": true}})", "字符类缺少 ]"},
      {R"({"pattern": "[\\S]"})", "不支持的字符类中的 \\S"},
      {R"({"pattern": "\\k<a>"})", "不支持的命名反向引用"},
      {R"({"pattern": "\\q"})", "不支持的转义 \\q"},
      {R"({"pattern": "\\p{White_Space}"})", "无法编译"},
      {R"({"pattern": "a{1001}"})", "无法编译"},
      {R"({"$ref": "#/$defs/missing"})", "tool.json#/$defs/missing 处没有值"},
      {R"({"$ref": "#nowhere"})", "没有锚点 \"nowhere\""},
      {R"({"$ref": "https://example.com/s.json"})", "找不到 schema 文档 https://example.com/s.json（不会从网络获取）"},
      {R"({"$ref": "other.json"})",
       "tool.json# 的 \"$ref\": 无法解析引用 \"other.json\": 找不到 schema 文档 other.json"},
      {R"({"$schema": "https://example.com/meta"})", "\"$schema\" 无法识别"},
      {R"({"$defs": {"a": {"$id": "x#frag"}}})", "\"$id\" 不能带片段"},
      {R"({"$defs": {"a": {"$anchor": "a"}, "b": {"$anchor": "a"}}})", "锚点 \"a\" 重复定义"},
      // Caught by the meta-schema only.
      {R"({"$anchor": "1bad"})", "tool.json 不符合 draft 2020-12 元 schema: /$anchor [pattern]: 字符串不匹配正则"},
      {R"({"properties": {"a": {"deprecated": "yes"}}})", "/properties/a/deprecated [type]"},
  };
  for (const auto& c : cases) {
    auto schema = CompileText(c.schema);
    // A schema that compiles by mistake has no error to read, so this must be an ASSERT; the text
    // check after it may fail and still let the remaining cases run.
    ASSERT_FALSE(schema) << c.schema;
    EXPECT_THAT(schema.error().Message(), HasSubstr(c.message_part)) << c.schema;
  }
}

TEST(CompileTest, RefusesSchemasNestedTooDeep) {
  Json schema = true;
  // Each round wraps the previous schema in another "not", giving 150 levels around the innermost
  // true, well past the limit of 100 named in the message.
  for (int i = 0; i < 150; ++i) schema = Json{{"not", std::move(schema)}};
  auto compiled = Compiler::CompileDocument("deep.json", schema);
  ASSERT_FALSE(compiled);
  EXPECT_THAT(compiled.error().Message(), HasSubstr("的 schema 嵌套超过 100 层"));
}

TEST(CompileTest, AcceptsBooleanAndEmptySchemas) {
  // true accepts any instance, false refuses any, and an object without keywords behaves like
  // true.
  EXPECT_TRUE(MustCompile("true").IsValid(J("[1]")));
  EXPECT_FALSE(MustCompile("false").IsValid(J("null")));
  EXPECT_TRUE(MustCompile("{}").IsValid(J("{}")));
  // Empty arguments of a tool that requires nothing.
  EXPECT_TRUE(MustCompile(R"({"type": "object", "properties": {"a": {"type": "string"}}})").IsValid(J("{}")));
}

TEST(CompilerTest, ResourcesLoaderAndFragments) {
  Compiler compiler;
  // Registering succeeds although shapes.json is unknown at this point; the reference is followed
  // when Compile reaches it.
  ASSERT_TRUE(compiler.AddResource("tool.json", J(R"({"$defs": {"point": {"$ref": "shapes.json#/$defs/xy"}}})")));
  EXPECT_THAT(compiler.AddResource("tool.json", J("{}")).error().Message(), HasSubstr("已经添加过"));
  EXPECT_THAT(compiler.AddResource("a.json#/x", J("{}")).error().Message(), HasSubstr("不能带片段"));

  std::vector<std::string> asked;
  // Records each URI it is asked for and knows a single document. It answers with an absolute URI
  // in mind, although the "$ref" above says just "shapes.json".
  compiler.SetLoader([&](const std::string& uri) -> core::Result<Json> {
    asked.push_back(uri);
    if (uri != "mem://schemas/shapes.json") return core::Fail("no such document");
    return J(R"({"$defs": {"xy": {"type": "object", "required": ["x", "y"]}}})");
  });
  // The fragment selects a subschema as the root, so validation starts at "point" and goes through
  // its "$ref" into the loaded document.
  auto point = compiler.Compile("tool.json#/$defs/point");
  ASSERT_TRUE(point) << point.error().Message();
  EXPECT_TRUE(point->IsValid(J(R"({"x": 1, "y": 2})")));
  EXPECT_FALSE(point->IsValid(J(R"({"x": 1})")));
  // Equality with a one-element vector also proves that the loader ran exactly once, even though
  // two instances were validated.
  EXPECT_EQ(asked, std::vector<std::string>{"mem://schemas/shapes.json"});

  // Resources can still be added after a Compile. The missing target shows up at Compile, with the
  // loader's own message appended to the name of the document.
  ASSERT_TRUE(compiler.AddResource("bad.json", J(R"({"$ref": "gone.json"})")));
  auto bad = compiler.Compile("bad.json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("读取 schema 文档 gone.json 失败: no such document"));

  // A document that failed to register fails the same way every time.
  ASSERT_TRUE(compiler.AddResource("twice.json", J(R"({"$defs": {"a": {"$anchor": "x"}, "b": {"$anchor": "x"}}})")));
  for (int i = 0; i < 2; ++i) {
    auto twice = compiler.Compile("twice.json");
    ASSERT_FALSE(twice);
    EXPECT_THAT(twice.error().Message(), HasSubstr("锚点 \"x\" 重复定义"));
  }
}

TEST(ValidateTest, ErrorsNameInstanceLocationAndKeyword) {
  Schema schema = MustCompile(R"({
    "type": "object",
    "properties": {
      "robot_id": {"type": "string"},
      "speed": {"type": "number", "maximum": 2},
      "mode": {"enum": ["fast", "safe"]},
      "targets": {"type": "array", "items": {"$ref": "#/$defs/target"}}
    },
    "required": ["robot_id"],
    "additionalProperties": false,
    "$defs": {"target": {"type": "object", "properties": {"x": {"type": "integer"}}}}
  })");
  // Breaks the schema in five places: robot_id is missing, speed exceeds 2, mode is not in the
  // enum, the second target has a string x, and "extra" is not declared.
  ValidationReport report =
      schema.Evaluate(J(R"({"speed": 5, "mode": "slow", "targets": [{"x": 1}, {"x": "far"}], "extra": 1})"));
  struct Expected {
    std::string instance_location, keyword_location, keyword, text;
  };
  // The order counts as well. "required" is checked before the properties are walked, and the walk
  // follows the order in which the instance lists them: speed, mode, targets, extra.
  const std::vector<Expected> expected = {
      {"", "/required", "required", "(根) [required]: 缺少必需的属性 \"robot_id\""},
      {"/speed", "/properties/speed/maximum", "maximum", "/speed [maximum]: 值 5 大于最大值 2"},
      {"/mode", "/properties/mode/enum", "enum", "/mode [enum]: 值应为 [\"fast\",\"safe\"] 之一"},
      {"/targets/1/x", "/properties/targets/items/$ref/properties/x/type", "type",
       "/targets/1/x [type]: 类型应为 integer，实际为 string"},
      {"", "/additionalProperties", "additionalProperties", "(根) [additionalProperties]: 不允许的属性 \"extra\""},
  };
  // An ASSERT because the loop and the errors[3] check below index by the expected size.
  ASSERT_EQ(report.errors.size(), expected.size()) << report.Text();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.errors[i].instance_location, expected[i].instance_location) << i;
    EXPECT_EQ(report.errors[i].keyword_location, expected[i].keyword_location) << i;
    EXPECT_EQ(report.errors[i].keyword, expected[i].keyword) << i;
    EXPECT_EQ(report.errors[i].Text(), expected[i].text) << i;
  }
  // keyword_location records the route taken, including "$ref"; the absolute location names where
  // the keyword is written, under "$defs".
  EXPECT_EQ(report.errors[3].absolute_keyword_location, "tool.json#/$defs/target/properties/x/type");

  // With a single violation the status message is exactly that error's text, without a separator
  // or a count.
  auto status = schema.Validate(J(R"({"robot_id": "r1", "speed": 3})"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "/speed [maximum]: 值 3 大于最大值 2");
  // The full report travels inside the error as attached data. The pointer refers into status, so
  // it is good only while status lives.
  const auto* attached = status.error().As<ValidationReport>();
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(attached->errors.size(), 1u);
  EXPECT_TRUE(schema.Validate(J(R"({"robot_id": "r1", "speed": 1.5, "targets": []})")));
}

TEST(ValidateTest, MessagesOfCombinators) {
  struct Case {
    std::string_view schema, instance, text;
  };
  // In the second case the inner anyOf carries no branch list, because just the outermost one
  // explains its branches. The "^[a-z]+$" case yields two errors for "A", showing that a reporting
  // run goes on after the first failure.
  const Case cases[] = {
      {R"({"anyOf": [{"type": "string"}, {"minimum": 3}]})", "1",
       "(根) [anyOf]: 不满足 anyOf 中任何一个 schema（分支 0: (根) [type]: 类型应为 string，实际为 integer；"
       "分支 1: (根) [minimum]: 值 1 小于最小值 3）"},
      {R"({"anyOf": [{"anyOf": [{"type": "string"}, {"type": "null"}]}, {"minimum": 3}]})", "1",
       "(根) [anyOf]: 不满足 anyOf 中任何一个 schema（分支 0: (根) [anyOf]: 不满足 anyOf 中任何一个 schema；"
       "分支 1: (根) [minimum]: 值 1 小于最小值 3）"},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "1",
       "(根) [oneOf]: 同时满足 oneOf 中第 0 和第 1 个 schema，只能满足一个"},
      {R"({"not": {"type": "null"}})", "null", "(根) [not]: 值不应满足 not 中的 schema"},
      {R"({"contains": {"const": 1}, "minContains": 2})", "[1, 2]",
       "(根) [minContains]: 满足 contains 的元素有 1 个，少于 minContains 2"},
      {R"({"prefixItems": [true], "items": false})", "[1, 2]", "(根) [items]: 不允许第 1 个元素（最多 1 个元素）"},
      {R"({"uniqueItems": true})", "[1, 2, 1.0]", "(根) [uniqueItems]: 第 0 与第 2 个元素相同，元素必须互不相同"},
      {R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})",
       "(根) [dependentRequired]: 有属性 \"a\" 时必须也有属性 \"b\""},
      {R"({"unevaluatedProperties": false, "properties": {"a": true}})", R"({"a": 1, "b": 2})",
       "(根) [unevaluatedProperties]: 不允许的属性 \"b\"（未被其他关键字评估）"},
      {R"({"propertyNames": {"maxLength": 2}})", R"({"abc": 1})",
       "(根) [propertyNames]: 属性名 \"abc\" 不满足 propertyNames"},
      {R"({"pattern": "^[a-z]+$", "minLength": 2})", R"("A")",
       "(根) [minLength]: 字符串长度 1 小于最小长度 2; (根) [pattern]: 字符串不匹配正则 \"^[a-z]+$\""},
      {R"({"multipleOf": 0.5})", "1.2", "(根) [multipleOf]: 值 1.2 不是 0.5 的整数倍"},
      {R"({"if": {"const": 1}, "then": false})", "1", "(根) [false]: 此处不允许任何值（schema 为 false）"},
  };
  for (const auto& c : cases) {
    Schema schema = MustCompile(c.schema);
    EXPECT_EQ(schema.Evaluate(J(c.instance)).Text(), c.text) << c.schema;
    // Evaluate gives the text and IsValid the bare verdict; both have to agree that the instance
    // fails.
    EXPECT_FALSE(schema.IsValid(J(c.instance))) << c.schema;
  }
}

TEST(ValidateTest, LongReportsAreCut) {
  Schema schema = MustCompile(R"({"items": {"type": "string"}})");
  // All 25 numbers fail the string type. The report keeps all 25 errors, while its text prints 20
  // and counts the other 25 - 20 = 5.
  ValidationReport report = schema.Evaluate(J("[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]"));
  EXPECT_EQ(report.errors.size(), 25u);
  EXPECT_THAT(report.Text(), testing::EndsWith("; 另有 5 处问题"));
}

TEST(ValidateTest, EndlessReferencesFailInsteadOfRecursing) {
  // Such schemas compile; the loop is found during evaluation. In the second one the root goes to
  // a, a to b, and b back to a with the same instance, which ends the run.
  const std::string_view loops[] = {
      R"({"$ref": "#"})",
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})",
      R"({"$dynamicAnchor": "x", "$dynamicRef": "#x"})",
  };
  for (auto text : loops) {
    Schema schema = MustCompile(text);
    EXPECT_FALSE(schema.IsValid(J("1"))) << text;
    EXPECT_THAT(schema.Evaluate(J("1")).Text(), HasSubstr("无限循环")) << text;
  }
  // A recursive schema is fine as long as it moves into the instance.
  Schema tree = MustCompile(R"({"type": "array", "items": {"$ref": "#"}})");
  EXPECT_TRUE(tree.IsValid(J("[[[]], []]")));
  // An array level costs two evaluations, one for the "items" node and one for the root its "$ref"
  // leads to. Level n is thus entered at depth 2n - 1, and level 257 at 513, past the limit of
  // 512; 2000 levels are far beyond it.
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  EXPECT_FALSE(tree.IsValid(J(deep)));
  EXPECT_THAT(tree.Evaluate(J(deep)).Text(), HasSubstr("求值嵌套超过 512 层"));
}

TEST(ValidateTest, FormatIsAnAnnotationOnly) {
  // The string is no e-mail address and no JSON document, yet it passes: neither keyword affects
  // the verdict.
  Schema schema = MustCompile(R"({"format": "email", "contentMediaType": "application/json"})");
  EXPECT_TRUE(schema.IsValid(J(R"("not an address")")));
}

TEST(ValidateTest, NumbersCompareExactly) {
  struct Case {
    std::string_view schema, instance;
    bool valid;
  };
  // Values where plain double arithmetic misleads. 19.99 and 0.01 have no exact binary form;
  // 9007199254740993 is 2^53 + 1 and would round down to the maximum and pass;
  // 18446744073709551615 is 2^64 - 1, divisible by 3 but odd.
  const Case cases[] = {
      {R"({"multipleOf": 0.01})", "19.99", true},
      {R"({"multipleOf": 0.0001})", "0.0075", true},
      {R"({"multipleOf": 0.0001})", "0.00751", false},
      {R"({"multipleOf": 0.5})", "1e308", true},
      {R"({"multipleOf": 3})", "18446744073709551615", true},
      {R"({"multipleOf": 2})", "18446744073709551615", false},
      {R"({"maximum": 9007199254740992})", "9007199254740993", false},
      {R"({"minimum": -9223372036854775808})", "-9223372036854775808", true},
      {R"({"type": "integer"})", "1.0", true},
      {R"({"type": "integer"})", "1.5", false},
      {R"({"const": {"a": [1, {"b": 2}]}})", R"({"a": [1.0, {"b": 2.0}]})", true},
      {R"({"enum": [{"a": 1, "b": 2}]})", R"({"b": 2, "a": 1})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustCompile(c.schema).IsValid(J(c.instance)), c.valid) << c.schema << " " << c.instance;
  }
}

TEST(ValidateTest, UniqueItemsOfLongArrays) {
  Schema schema = MustCompile(R"({"uniqueItems": true})");
  Json items = Json::array();
  // Indexes 0 to 99 hold the numbers, 100 the object and 101 the string, so an extra element lands
  // at 102, the second index in each expected text.
  for (int i = 0; i < 100; ++i) items.push_back(i);
  items.push_back(Json{{"a", 1}, {"b", Json::array({1, 2})}});
  items.push_back("s");
  EXPECT_TRUE(schema.IsValid(items));

  struct Case {
    Json extra;
    std::string text;
  };
  // Each extra equals an earlier element without being written alike where that is possible: 42.0
  // equals 42, and the object has its keys swapped and 1.0 for 1.
  const Case cases[] = {
      {Json(42.0), "(根) [uniqueItems]: 第 42 与第 102 个元素相同，元素必须互不相同"},
      {Json{{"b", Json::array({1.0, 2})}, {"a", 1}},
       "(根) [uniqueItems]: 第 100 与第 102 个元素相同，元素必须互不相同"},
      {Json("s"), "(根) [uniqueItems]: 第 101 与第 102 个元素相同，元素必须互不相同"},
  };
  for (const auto& c : cases) {
    Json with = items;
    with.push_back(c.extra);
    EXPECT_EQ(schema.Evaluate(with).Text(), c.text) << c.extra;
  }
}

TEST(ValidateTest, DeeplyNestedValuesCompareWithoutRecursion) {
  // Wraps the leaf in 100000 arrays. The value is moved inward each round; copying it would walk
  // all the levels built so far.
  auto nested = [](Json leaf) {
    Json value = std::move(leaf);
    for (int i = 0; i < 100000; ++i) {
      Json outer = Json::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    return value;
  };
  Json items = Json::array();
  items.push_back(nested(1));
  items.push_back(nested(1.0));
  EXPECT_EQ(MustCompile(R"({"uniqueItems": true})").Evaluate(items).Text(),
            "(根) [uniqueItems]: 第 0 与第 1 个元素相同，元素必须互不相同");
  // The two values now differ at the innermost leaf alone, so the comparison has to reach the
  // bottom before it can tell them apart.
  items[1] = nested(2);
  EXPECT_TRUE(MustCompile(R"({"uniqueItems": true})").IsValid(items));
}

TEST(ValidateTest, PatternsFollowEcmaScript) {
  struct Case {
    std::string_view pattern, text;
    bool matches;
  };
  const Case cases[] = {
      {"^\\s$", "\u00a0", true},         // ECMA's \s covers Unicode spaces, RE2's does not
      {"^\\s$", "\v", true},             //
      {"^\\S$", "\u2028", false},        //
      {"^.$", "\n", false},              // "." stops at every line terminator
      {"^.$", "\u2029", false},          //
      {"^[^]$", "\n", true},             // [^] matches anything,
      {"^[]", "a", false},               // [] nothing
      {"^\\cJ$", "\n", true},            // control escapes
      {"^\\u00e9$", "\u00e9", true},     // \uXXXX
      {"^\\ud83d\\udc32$", "🐲", true},  // surrogate pairs
      {"^\\u{1F432}$", "🐲", true},      // \u{…}
      {"^\\p{Letter}+$", "éa", true},    // long property names
      {"^\\d$", "\u0660", false},        // \d stays ASCII
      {"a$", "a\n", false},              // $ is the end of the text
      {"b", "abc", true},                // not anchored
      {"^(?<word>\\w+)$", "abc", true},  // named groups
      {"^\\p{gc=Lu}\\p{Script=Greek}$", "AΩ", true},
      {"^a\\/[\\-b]$", "a/-", true},  // escaped punctuation
  };
  for (const auto& c : cases) {
    // Built as a value instead of parsed from text, so the patterns need no second layer of JSON
    // escaping.
    Json schema{{"pattern", c.pattern}};
    auto compiled = Compiler::CompileDocument("tool.json", schema);
    ASSERT_TRUE(compiled) << c.pattern << ": " << compiled.error().Message();
    EXPECT_EQ(compiled->IsValid(Json(c.text)), c.matches) << c.pattern;
  }
}

TEST(DialectTest, OlderDraftsKeepTheirForms) {
  // The form zod-to-json-schema writes for MCP tools.
  Schema draft7 = MustCompile(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {"pose": {"type": "array", "items": [{"type": "number"}, {"type": "number"}],
                            "additionalItems": false},
                   "name": {"$ref": "#/definitions/name", "maxLength": 1}},
    "dependencies": {"pose": ["name"]},
    "definitions": {"name": {"type": "string"}}
  })");
  EXPECT_TRUE(draft7.IsValid(J(R"({"pose": [1, 2], "name": "long name"})")));  // $ref hides maxLength
  // With an array in "items", "additionalItems" governs what follows it: the third number is
  // refused. The next two checks cover a wrong type at position 1 and "dependencies", where pose
  // demands name.
  EXPECT_FALSE(draft7.IsValid(J(R"({"pose": [1, 2, 3], "name": "n"})")));
  EXPECT_FALSE(draft7.IsValid(J(R"({"pose": [1, "2"], "name": "n"})")));
  EXPECT_FALSE(draft7.IsValid(J(R"({"pose": [1, 2]})")));

  // Draft 4 writes the exclusive keywords as booleans that alter the bound beside them: 2 is
  // refused as an exclusive maximum, while 0 is allowed because exclusiveMinimum is false.
  Schema draft4 = MustCompile(R"({"$schema": "http://json-schema.org/draft-04/schema#",
                                  "maximum": 2, "exclusiveMaximum": true, "minimum": 0, "exclusiveMinimum": false})");
  EXPECT_TRUE(draft4.IsValid(J("0")));
  EXPECT_TRUE(draft4.IsValid(J("1.5")));
  EXPECT_FALSE(draft4.IsValid(J("2")));

  // "prefixItems" means nothing in 2019-09, where an array in "items" is positional. So [1] passes
  // despite the string schema, and ["a"] fails the integer one.
  Schema draft2019 = MustCompile(R"({"$schema": "https://json-schema.org/draft/2019-09/schema",
                                     "prefixItems": [{"type": "string"}], "items": [{"type": "integer"}]})");
  EXPECT_TRUE(draft2019.IsValid(J("[1]")));
  EXPECT_FALSE(draft2019.IsValid(J(R"(["a"])")));
}

TEST(ConcurrencyTest, OneSchemaValidatesOnManyThreads) {
  Schema schema = MustCompile(R"({"type": "object", "properties": {"n": {"type": "integer", "minimum": 0},
                                   "s": {"pattern": "^[a-z]+$"}}, "unevaluatedProperties": false})");
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element; they are read after the
  // joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running;
    // the rest is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        Json ok{{"n", i}, {"s", "abc"}};
        // -i - 1 is negative even for i = 0, so each bad object has exactly three errors: the
        // minimum of n, the pattern of s, and the unevaluated x.
        Json bad{{"n", -i - 1}, {"s", "ABC"}, {"x", 1}};
        if (!schema.IsValid(ok) || schema.Evaluate(bad).errors.size() != 3) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace talveron::jsonschema
