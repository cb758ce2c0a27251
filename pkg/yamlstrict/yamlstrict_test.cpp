/*
 * Tests the strict reader in two layers: ParseFirstDocument and HasSecondDocument on raw text,
 * then StrictDecoder on the resulting tree. For the second layer a small record and its decoder
 * stand in for real users of the base class, and the Read helper runs both layers, turning a
 * failure of either into one Result. Expected messages are mostly compared in full, so a change to
 * their wording, line numbers or key paths breaks these tests.
 */
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/yamlstrict/decoder.h"
#include "pkg/yamlstrict/document.h"

namespace talveron::yamlstrict {
namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;

TEST(ParseFirstDocumentTest, RefusesWhatIsNotAYAMLText) {
  struct Case {
    const char* name;
    // Held as std::string because the NUL row needs its length: its s suffix keeps the bytes after
    // the embedded zero, where a conversion from a plain literal would stop and hide the NUL from
    // the check.
    std::string text;
    size_t max_bytes;
    std::string want;
  } cases[] = {
      {"over the cap", "name: robot\n", 11, "内容过大：12 字节，上限为 11 字节"},
      {"NUL byte", "name: a\0b\n"s, 1024, "内容含有 NUL 字节"},
      {"invalid UTF-8", "name: \xff\xfe\n", 1024, "内容不是合法的 UTF-8 文本"},
      {"truncated UTF-8", "name: \xe4\xb8\n", 1024, "内容不是合法的 UTF-8 文本"},
      {"no document", "", 1024, "内容为空，没有 YAML 文档"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text "name: robot\n" has 12 bytes: a cap of 11 refuses it here, and a cap of 12 accepts
    // it after the loop. In the truncated row, \xe4\xb8 begins a three-byte sequence whose last
    // byte never comes.
    auto r = ParseFirstDocument(c.text, c.max_bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Exactly at the cap is read.
  EXPECT_TRUE(ParseFirstDocument("name: robot\n", 12));
}

TEST(ParseFirstDocumentTest, SyntaxErrorsKeepTheParsersReason) {
  // The bracket is never closed. The reason after the prefix is the parser's own, so the test only
  // asks that there is one.
  auto r = ParseFirstDocument("name: [a\n", 1024);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("yaml 语法错误: "));
  EXPECT_GT(r.error().Message().size(), std::string("yaml 语法错误: ").size());
}

TEST(ParseFirstDocumentTest, ReadsTheFirstDocumentWithLinesAndResolvedTags) {
  auto r = ParseFirstDocument(
      "# head\nname: robot\nport: 8080\nratio: 0.5\non: true\nnone: ~\nquoted: \"1\"\n"
      "list: [a, b]\n---\nname: [second]\n",
      1024);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_NE(*r, nullptr);
  const Node& root = **r;
  EXPECT_EQ(root.kind, Node::Kind::kMap);
  EXPECT_EQ(root.tag, "!!map");
  EXPECT_EQ(root.line, 2);
  // Seven pairs make 14 items, since keys and values alternate in one vector. The key "name" of
  // the second document adds nothing.
  ASSERT_EQ(root.items.size(), 14u);
  struct Want {
    std::string key, tag, value;
    Node::Kind kind;
    int line;
  } want[] = {
      {"name", "!!str", "robot", Node::Kind::kScalar, 2},  {"port", "!!int", "8080", Node::Kind::kScalar, 3},
      {"ratio", "!!float", "0.5", Node::Kind::kScalar, 4}, {"on", "!!bool", "true", Node::Kind::kScalar, 5},
      {"none", "!!null", "~", Node::Kind::kNull, 6},       {"quoted", "!!str", "1", Node::Kind::kScalar, 7},
      {"list", "!!seq", "", Node::Kind::kSequence, 8},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].key);
    // Pair i has its key at 2 * i and its value at 2 * i + 1; for "port", i is 1 and the items are
    // 2 and 3.
    EXPECT_EQ(root.items[2 * i]->value, want[i].key);
    const Node& v = *root.items[2 * i + 1];
    EXPECT_EQ(v.tag, want[i].tag);
    EXPECT_EQ(v.kind, want[i].kind);
    EXPECT_EQ(v.line, want[i].line);
    // A sequence has no text of its own and a null is judged by kind and tag, so the value is
    // compared for scalars alone.
    if (v.kind == Node::Kind::kScalar) {
      EXPECT_EQ(v.value, want[i].value);
    }
  }
  EXPECT_EQ(root.items[13]->items.size(), 2u);
}

TEST(ParseFirstDocumentTest, AnEmptyDocumentIsANullTree) {
  for (const char* text : {"---\n", "--- ~\n", "# only a comment\n---\n"}) {
    SCOPED_TRACE(text);
    auto r = ParseFirstDocument(text, 1024);
    ASSERT_TRUE(r) << r.error().Message();
    // An empty document is still a node of kind kNull and not a null pointer, so the dereference
    // below needs this check first.
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ((*r)->kind, Node::Kind::kNull);
  }
}

TEST(HasSecondDocumentTest, TellsTheEndOfInputFromAnotherDocument) {
  // A "---" before any content opens the first document and does not count as a second. After "a:
  // 1" it does, even with nothing behind it, while "..." alone merely closes the first.
  struct Case {
    const char* text;
    bool second;
  } cases[] = {
      {"a: 1\n", false},          {"a: 1\n# trailing comment\n", false}, {"a: 1\n...\n", false},
      {"---\na: 1\n", false},     {"a: 1\n---\nb: 2\n", true},           {"a: 1\n---\n", true},
      {"a: 1\n...\n---\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = HasSecondDocument(c.text);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.second);
  }
  // The first document is sound and the second has an unclosed list, so the error can only come
  // from reading past the first.
  auto bad = HasSecondDocument("a: 1\n---\nb: [c\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("yaml 语法错误: "));
}

// Ten times the previous anchor, level after level: 10^levels leaves.
std::string Laughs(int levels) {
  // Level 0 is a list of ten plain scalars, the only leaves written out; the later levels consist
  // of aliases.
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < levels; ++i) {
    // An alias must follow its anchor, so level i refers only to level i - 1: for i = 1 the line
    // is "l1: &l1 [*l0, *l0, …]" with ten aliases.
    std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

TEST(ParseFirstDocumentTest, AliasesExpandButTheirGrowthIsBounded) {
  // About 11 thousand nodes: read, with each alias standing for its whole
  // subtree.
  auto small = ParseFirstDocument(Laughs(4), 1 << 20);
  ASSERT_TRUE(small) << small.error().Message();
  // A list weighs one more than its items together: l0 is 11, l1 is 111, l2 is 1,111 and l3 is
  // 11,111, so l3 alone passes 10,000.
  EXPECT_GT((*small)->weight, 10000u);
  // Item 7 is the value of the fourth pair, 2 * 3 + 1. Its first item is an alias of l2 and must
  // show the ten items of l2 itself.
  const Node& l3 = *(*small)->items[7];
  ASSERT_EQ(l3.items.size(), 10u);
  EXPECT_EQ(l3.items[0]->items.size(), 10u);

  // A few hundred bytes that would expand to millions of nodes.
  for (int levels : {6, 9}) {
    SCOPED_TRACE(levels);
    // By the same sum l4 weighs 111,111, so six levels already exceed the limit of 100,000 nodes.
    // The text is far below the byte cap, which leaves the node limit as the cause of the refusal.
    auto big = ParseFirstDocument(Laughs(levels), 1 << 20);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Message(), "YAML 文档展开后超过 100000 个节点");
  }
}

struct Joint {
  std::string name;
  int64_t limit = 0;
};

// The fields cover the different readers of StrictDecoder. extra and meta are both free-form JSON,
// but extra must be a mapping or null, while meta takes a lone scalar such as 12 as well.
struct Robot {
  std::string name;
  bool enabled = false;
  int64_t port = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  core::Json extra;
  core::Json meta;
  std::vector<Joint> joints;
};

// A decoder of a small record that uses every kind of field.
class RobotDecoder : public StrictDecoder {
 public:
  // Map hands the callback a key, its value node and the path to it; the callback picks the reader
  // by key and passes the path on for messages. Nothing is returned: a problem stays in the
  // decoder's error field, so the caller must look there before using out.
  void Decode(const Node& n, Robot& out) {
    Map(n, "", [&](const std::string& key, const Node& v, const std::string& path) {
      if (key == "name") {
        Text(v, path, out.name);
      } else if (key == "enabled") {
        Bool(v, path, out.enabled);
      } else if (key == "port") {
        Int(v, path, out.port);
      } else if (key == "tags") {
        TextList(v, path, out.tags);
      } else if (key == "env") {
        TextMap(v, path, out.env);
      } else if (key == "extra") {
        AnyMap(v, path, out.extra);
      } else if (key == "meta") {
        Any(v, path, out.meta);
      } else if (key == "joints") {
        Sequence(v, path, [&](const Node& item, const std::string& p) {
          // A new Joint for each item keeps values from leaking between items: elbow gives no
          // limit and gets the default 0, not the -90 of shoulder.
          Joint joint;
          Map(item, p, [&](const std::string& k, const Node& iv, const std::string& ip) {
            if (k == "name") {
              Text(iv, ip, joint.name);
            } else if (k == "limit") {
              Int(iv, ip, joint.limit);
            } else {
              // ip already holds the list index and the key, which gives "joints[1].size" for a
              // stray key in the second joint.
              Unknown(iv, ip);
            }
          });
          out.joints.push_back(joint);
        });
      } else {
        // Without this branch a misspelt key would be dropped in silence and its field would keep
        // the default.
        Unknown(v, path);
      }
    });
  }
};

// Runs parse and decode as one step with a cap of 64 KiB. A parse error is passed on as it is, and
// the decoder's stored text becomes an error of the same Result type, so tests need not know which
// layer refused.
core::Result<Robot> Read(std::string_view text) {
  auto root = ParseFirstDocument(text, 64 * 1024);
  if (!root) return core::Fail(root.error());
  Robot robot;
  // A null pointer would give the default record; an empty document arrives as a kNull node
  // instead and goes on to the decoder.
  if (!*root) return robot;
  RobotDecoder decoder;
  decoder.Decode(**root, robot);
  if (decoder.error) return core::Fail(*decoder.error);
  return robot;
}

TEST(StrictDecoderTest, ReadsEveryKindOfField) {
  // The input mixes spellings on purpose: the alias *n repeats arm-1, +8080 has a sign, 0x10 is
  // 16, 0o17 is 15, and the quotes keep "2" and '007' as texts. The ~ in tags and the bare EMPTY
  // key are nulls that read as empty strings.
  auto r = Read(
      "name: &n arm-1\n"
      "enabled: True\n"
      "port: +8080\n"
      "tags: [left, \"2\", ~]\n"
      "env:\n  ROBOT: *n\n  EMPTY:\n"
      "extra:\n  z: [1, two, 0x10, 0o17, -3]\n  a: {b: false, f: 1.5e3, n: null, s: '007'}\n"
      "meta: 12\n"
      "joints:\n  - name: shoulder\n    limit: -90\n  - {name: elbow}\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "arm-1");
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"left", "2", ""}));
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"EMPTY", ""}, {"ROBOT", "arm-1"}}));
  // Keys in byte order, scalars as their tags resolve.
  EXPECT_EQ(r->extra.dump(), R"({"a":{"b":false,"f":1500.0,"n":null,"s":"007"},"z":[1,"two",16,15,-3]})");
  EXPECT_EQ(r->meta, 12);
  ASSERT_EQ(r->joints.size(), 2u);
  EXPECT_EQ(r->joints[0].name, "shoulder");
  // The joints are given in block and in flow style, and both go through the same callback.
  EXPECT_EQ(r->joints[0].limit, -90);
  EXPECT_EQ(r->joints[1].name, "elbow");

  // Null reads as the empty value of each kind.
  auto empty = Read("name:\nenabled:\nport:\ntags:\nenv:\nextra:\njoints:\n");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->name, "");
  EXPECT_TRUE(empty->tags.empty());
  EXPECT_TRUE(empty->extra.is_null());
  EXPECT_TRUE(empty->joints.empty());
}

TEST(StrictDecoderTest, RefusesWithTheLineAndTheKeyPath) {
  // Lines point at the offending node, and a repeated key also names the line of its first use.
  // List indexes count from 0, so the second joint is joints[1]. Root errors have no path, and the
  // message goes straight to the reason. The integer 9223372036854775808 is 2^63, one more than
  // int64_t can hold.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"unknown key", "name: a\ncolour: red\n", "第 2 行：未知字段 \"colour\""},
      {"unknown nested key", "joints:\n  - name: j\n  - name: k\n    size: 3\n",
       "第 4 行：未知字段 \"joints[1].size\""},
      {"repeated key", "name: a\nport: 1\nname: b\n", "第 3 行：映射键 \"name\" 已在第 1 行定义"},
      {"repeated nested key", "env:\n  A: x\n  A: y\n", "第 3 行：映射键 \"A\" 已在第 2 行定义"},
      {"root list", "- a\n", "第 1 行：无法把 !!seq 读作映射"},
      {"root text", "robot\n", "第 1 行：无法把 !!str \"robot\" 读作映射"},
      {"list as key", "? [a]\n: 1\n", "第 1 行：无法把 !!seq 用作映射的键"},
      {"text for bool", "enabled: yes\n", "第 1 行：enabled: 无法把 !!str \"yes\" 读作布尔值"},
      {"float for int", "port: 80.5\n", "第 1 行：port: 无法把 !!float \"80.5\" 读作整数"},
      {"int over 64 bits", "port: 9223372036854775808\n",
       "第 1 行：port: 无法把 !!int \"9223372036854775808\" 读作整数"},
      {"quoted int", "port: \"80\"\n", "第 1 行：port: 无法把 !!str \"80\" 读作整数"},
      {"list for text", "name: [a]\n", "第 1 行：name: 无法把 !!seq 读作字符串"},
      {"binary for text", "name: !!binary aGk=\n", "第 1 行：name: 无法把 !!binary \"aGk=\" 读作字符串"},
      {"text for list", "tags: a\n", "第 1 行：tags: 无法把 !!str \"a\" 读作字符串列表"},
      {"map in text list", "tags:\n  - a\n  - {b: c}\n", "第 3 行：tags[1]: 无法把 !!map 读作字符串"},
      {"list in text map", "env:\n  A: [1]\n", "第 2 行：env.A: 无法把 !!seq 读作字符串"},
      {"list for any map", "extra: [1]\n", "第 1 行：extra: 无法把 !!seq 读作映射"},
      {"infinite float", "extra:\n  x: .inf\n", "第 2 行：extra.x: 无法把 !!float \".inf\" 读作有限数值"},
      {"unknown tag", "meta: !custom 1\n", "第 1 行：meta: 不支持标签为 !custom 的值"},
      {"text for sequence", "joints: none\n", "第 1 行：joints: 无法把 !!str \"none\" 读作列表"},
      {"deep list item", "meta:\n  a:\n    - [x, .nan]\n",
       "第 3 行：meta.a[0][1]: 无法把 !!float \".nan\" 读作有限数值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(StrictDecoderTest, KeepsTheFirstProblemOnly) {
  auto r = Read("colour: red\nenabled: maybe\nname: [x]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "第 1 行：未知字段 \"colour\"");
  EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("enabled")));
}

}  // namespace
}  // namespace talveron::yamlstrict
