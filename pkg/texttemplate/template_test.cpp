/*
 * Tests the engine through its public functions, comparing whole outputs and whole error texts.
 * Most checks are rows of kCases, which the parameterized test parses and, unless a parse error is
 * wanted, executes against the value built by Data(). Two separate tests cover repeated runs of
 * one parsed template and the number kinds read from JSON. Since the rows share Data(), a change
 * to a value there can alter the expected text of several cases.
 */
#include "pkg/texttemplate/template.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/json.h"

namespace talveron::texttemplate {
namespace {

// Data shaped like the launcher's: records by field name, maps by key.
Value Data() {
  // The third entry is the JSON key. Side is empty and carries the extra true, and the
  // JSONOfRecordsUsesTheirKeys case expects it to be absent from the output.
  Value tool = Value::MakeRecord({{"ToolRef", Value::String("gripper"), "toolRef"},
                                  {"TravelM", Value::Float(0.05), "travelM"},
                                  {"Side", Value::String(""), "side", true}});
  // Tools carries the same flag but is not empty, so it does appear in the JSON. Options comes
  // from JSON and is therefore a map, which lets a path cross from record fields to a map key.
  Value robot = Value::MakeRecord({{"ID", Value::String("arm-1"), "id"},
                                   {"Options", Value::FromJson(core::Json::parse(R"({"speed": 2})")), "options"},
                                   {"Tools", Value::MakeList({tool}), "tools", true}});
  Value body = Value::MakeRecord({{"Robot", robot, "robot"}});
  Value instance = Value::MakeRecord({{"Spec", body, "spec"}});
  // SDKOptions lists b before a so that sorted output can be told from input order. Empty,
  // EmptyList and Nothing give three different false values. Text mixes quotes, control
  // characters, a byte that is not valid UTF-8 (\xff), a no-break space (\xc2\xa0) and printable
  // multi-byte text, to reach the different branches of quote. The spaces after \xff and \xa0 also
  // end those hex escapes.
  return Value::MakeRecord({
      {"Instance", instance},
      {"Name", Value::String("arm")},
      {"SDKOptions", Value::FromJson(core::Json::parse(R"({"b": 3, "a": 1})"))},
      {"Empty", Value::String("")},
      {"List", Value::MakeList({Value::String("x"), Value::String("y")})},
      {"EmptyList", Value::MakeList({})},
      {"Nothing", Value()},
      {"Million", Value::Float(1e6)},
      {"Half", Value::Float(1.5)},
      {"Count", Value::Int(3)},
      {"Yes", Value::Bool(true)},
      {"NaN", Value::Float(std::numeric_limits<double>::quiet_NaN())},
      {"Text", Value::String("a\"b\\ \a\b\f\n\r\t\v\x01\x7f\xff 中文 \xc2\xa0 \xf0\x9f\x98\x80")},
  });
}

// Names the stage that decides the case. kExecError also demands that parsing succeeds, so an
// error that moves from one stage to the other fails the test.
enum class Want { kOutput, kParseError, kExecError };

// name becomes part of the test's name, so it must be unique and made of characters GoogleTest
// accepts there.
struct Case {
  const char* name;
  const char* text;
  Want want;
  std::string expected;  // the output, or the whole error text
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case name instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TemplateTableTest : public ::testing::TestWithParam<Case> {};

// The ASSERT lines leave the function on failure, so an error or a value is read only after the
// result is known to hold it. The name t.tmpl given to Parse is the prefix in the expected
// messages.
TEST_P(TemplateTableTest, RendersOrFails) {
  const Case& c = GetParam();
  auto parsed = Template::Parse("t.tmpl", c.text);
  if (c.want == Want::kParseError) {
    ASSERT_FALSE(parsed) << "parsed " << c.text;
    EXPECT_EQ(parsed.error().Message(), c.expected);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto out = parsed->Execute(Data());
  if (c.want == Want::kExecError) {
    ASSERT_FALSE(out) << "rendered " << *out;
    EXPECT_EQ(out.error().Message(), c.expected);
    return;
  }
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, c.expected);
}

const Case kCases[] = {
    // Text, fields and maps.
    {"PlainText", "a: b\n  c }} {", Want::kOutput, "a: b\n  c }} {"},
    {"FieldPath", "id: {{.Instance.Spec.Robot.ID}}", Want::kOutput, "id: arm-1"},
    {"MapEntry", "{{.Instance.Spec.Robot.Options.speed}}", Want::kOutput, "2"},
    {"MissingMapKey", "\n{{.SDKOptions.zzz}}", Want::kExecError, "t.tmpl:2: <.SDKOptions.zzz>: map 中没有键 \"zzz\""},
    {"MissingField", "{{.Instance.Nope}}", Want::kExecError, "t.tmpl:1: <.Instance.Nope>: 没有字段 Nope"},
    {"FieldOfText", "{{.Name.X}}", Want::kExecError, "t.tmpl:1: <.Name.X>: 不能在 string 值上读取 X"},
    {"FieldOfNull", "{{.Nothing.X}}", Want::kExecError, "t.tmpl:1: <.Nothing.X>: 不能在 null 值上读取 X"},
    {"Dot", "{{with .Name}}{{.}}{{end}}", Want::kOutput, "arm"},

    // Printing.
    {"PrintForms", "{{.Count}} {{.Half}} {{.Million}} {{.Yes}} {{.Nothing}} {{.List}} {{.SDKOptions}}", Want::kOutput,
     "3 1.5 1e+06 true <nil> [x y] map[a:1 b:3]"},
    {"Literals", R"({{"\u4e2d\x41\101\t"}}{{`a\n{{b`}}{{-7}} {{0x1f}} {{2.5e-5}} {{false}})", Want::kOutput,
     "中AA\ta\\n{{b-7 31 2.5e-05 false"},

    // quote and json.
    {"QuoteCall", R"({{quote "a\"b\n"}})", Want::kOutput, R"("a\"b\n")"},
    {"QuoteEscapes", "{{.Text | quote}}", Want::kOutput,
     "\"a\\\"b\\\\ \\a\\b\\f\\n\\r\\t\\v\\x01\\x7f\\xff 中文 \\u00a0 \xf0\x9f\x98\x80\""},
    {"QuoteOfANumber", "{{quote .Count}}", Want::kExecError, "t.tmpl:1: quote: 参数必须是 string，得到 int"},
    {"JSONSortsMapKeys", "{{json .SDKOptions}}", Want::kOutput, R"({"a":1,"b":3})"},
    {"JSONOfRecordsUsesTheirKeys", "{{json .Instance.Spec.Robot}}", Want::kOutput,
     R"({"id":"arm-1","options":{"speed":2},"tools":[{"toolRef":"gripper","travelM":0.05}]})"},
    {"JSONEscapesHTML", R"({{json "<a href='x'>&</a>"}})", Want::kOutput,
     R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
    {"JSONThenQuote", "{{.SDKOptions | json | quote}}", Want::kOutput, R"("{\"a\":1,\"b\":3}")"},
    {"JSONOfNaN", "{{json .NaN}}", Want::kExecError, "t.tmpl:1: json: 无法编码非有限数值 NaN"},

    // Conditions.
    {"IfElse", "{{if .Empty}}yes{{else}}no{{end}} {{if .List}}yes{{end}} {{if .Instance}}rec{{end}}", Want::kOutput,
     "no yes rec"},
    {"ElseIf", "{{if .Nothing}}1{{else if .EmptyList}}2{{else if .Count}}3{{else}}4{{end}}", Want::kOutput, "3"},
    {"ElseIfFallsThrough", "{{if .Empty}}1{{else if false}}2{{else}}4{{end}}", Want::kOutput, "4"},

    // Loops.
    {"RangeList", "{{range .List}}[{{.}}]{{end}}", Want::kOutput, "[x][y]"},
    {"RangeIndexAndItem", "{{range $i, $v := .List}}{{$i}}={{$v}};{{end}}", Want::kOutput, "0=x;1=y;"},
    {"RangeMapSorted", "{{range $k, $v := .SDKOptions}}{{$k}}:{{$v}} {{end}}", Want::kOutput, "a:1 b:3 "},
    {"RangeOneVariable", "{{range $v := .SDKOptions}}{{$v}}{{.}}{{end}}", Want::kOutput, "1133"},
    {"RangeElse", "{{range .EmptyList}}x{{else}}none{{end}}{{range .Nothing}}x{{end}}", Want::kOutput, "none"},
    {"RangeRoot", "{{range .List}}{{$.Name}}{{end}}", Want::kOutput, "armarm"},
    {"RangeVariablesAreNotInElse", "{{range $v := .List}}{{else}}{{$v}}{{end}}", Want::kParseError,
     "t.tmpl:1: 未定义的变量 $v"},
    {"RangeOverText", "{{range .Name}}x{{end}}", Want::kExecError, "t.tmpl:1: range 无法遍历 string 值"},

    // with and variables.
    {"With", "{{with .Instance.Spec.Robot}}{{.ID}}{{end}}{{with .Empty}}x{{else}}empty{{end}}", Want::kOutput,
     "arm-1empty"},
    {"Variables", "{{$r := .Instance.Spec.Robot}}{{$r.ID}} {{with $n := .Name}}{{$n}}{{end}}", Want::kOutput,
     "arm-1 arm"},
    {"VariableEndsWithItsBlock", "{{if true}}{{$x := 1}}{{end}}{{$x}}", Want::kParseError, "t.tmpl:1: 未定义的变量 $x"},
    {"TwoVariablesOnlyInRange", "{{with $a, $b := .List}}{{end}}", Want::kParseError,
     "t.tmpl:1: 只有 range 可以声明两个变量"},

    // Trimming and comments.
    {"Trim", "a  {{- .Name -}}  \n b", Want::kOutput, "aarmb"},
    {"DashWithoutSpaceIsANumber", "a {{-3}} b", Want::kOutput, "a -3 b"},
    {"Comment", "a {{/* note */}} b", Want::kOutput, "a  b"},
    {"TrimmedComment", "a\n  {{- /* two\nlines */ -}}\n  b", Want::kOutput, "ab"},
    {"TrimmedBlocks", "{{- range .List }}\n- {{ . }}\n{{- end }}\n", Want::kOutput, "\n- x\n- y\n"},

    // Refused input.
    {"UnclosedAction", "ok\n{{.X", Want::kParseError, "t.tmpl:2: 动作未闭合"},
    {"UnclosedComment", "{{/* x */ }}", Want::kParseError, "t.tmpl:1: 注释后必须紧跟 }}"},
    {"UnclosedString", "{{quote \"a}}", Want::kParseError, "t.tmpl:1: 字符串未闭合"},
    {"UnknownFunction", "{{eq .Name .Name}}", Want::kParseError, "t.tmpl:1: 未定义的函数 \"eq\""},
    {"UnknownFunctionInPipeline", "{{.Name | printf}}", Want::kParseError, "t.tmpl:1: 未定义的函数 \"printf\""},
    {"FieldAfterPipe", "{{.Name | .Name}}", Want::kParseError, "t.tmpl:1: 管道的第 2 段必须是函数"},
    {"FunctionArity", "{{quote .Name .Name}}", Want::kParseError, "t.tmpl:1: 函数 quote 需要 1 个参数，得到 2 个"},
    {"PipedArity", "{{.Name | json .Name}}", Want::kParseError, "t.tmpl:1: 函数 json 需要 1 个参数，得到 2 个"},
    {"Parentheses", "{{quote (json .Name)}}", Want::kParseError, "t.tmpl:1: 不支持括号"},
    {"ArgumentsToAField", "{{.Name .Count}}", Want::kParseError, "t.tmpl:1: .Name 不是函数，不能带参数"},
    {"EmptyAction", "{{ }}", Want::kParseError, "t.tmpl:1: 空的动作"},
    {"MissingEnd", "{{if .Name}}\nx", Want::kParseError, "t.tmpl:1: if 缺少 {{end}}"},
    {"ExtraEnd", "x\n{{end}}", Want::kParseError, "t.tmpl:2: 多余的 {{end}}"},
    {"ExtraElse", "{{if .Name}}{{else}}{{else}}{{end}}", Want::kParseError, "t.tmpl:1: 多余的 {{else}}"},
    {"Define", "{{define \"x\"}}{{end}}", Want::kParseError, "t.tmpl:1: 不支持 define"},
    {"Assignment", "{{$x := 1}}{{$x = 2}}", Want::kParseError, "t.tmpl:1: 不支持给变量重新赋值 (=)"},
};

// Uses the case name instead of an index as the suffix, so a single row can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, TemplateTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The second run must again give "xy": output left over from the first would show up as "xyxy".
// The loop also declares $x anew for each item, so the second turn must see y, not x.
TEST(TemplateTest, ExecutesTheSameTreeManyTimes) {
  auto t = Template::Parse("t", "{{range .List}}{{$x := .}}{{$x}}{{end}}");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Execute(Data()), "xy");
  EXPECT_EQ(*t->Execute(Data()), "xy");
  // The copy has to keep the name and run the same tree with the same result as the original.
  Template copy = *t;
  EXPECT_EQ(copy.Name(), "t");
  EXPECT_EQ(*copy.Execute(Data()), "xy");
}

// The value of u is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so
// its digits survive only if it is kept unsigned. The float 2.0 prints as 2 in both forms, while
// null is <nil> in Print and null in JSON. The keys are given as i, u, f, n and must come out
// sorted.
TEST(TemplateTest, FromJsonKeepsNumberKinds) {
  Value v = Value::FromJson(core::Json::parse(R"({"i": -2, "u": 18446744073709551615, "f": 2.0, "n": null})"));
  ASSERT_EQ(v.kind(), Value::Kind::kMap);
  EXPECT_EQ(Print(v), "map[f:2 i:-2 n:<nil> u:18446744073709551615]");
  EXPECT_EQ(*JSON(v), R"({"f":2,"i":-2,"n":null,"u":18446744073709551615})");
}

}  // namespace
}  // namespace talveron::texttemplate
