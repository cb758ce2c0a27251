#include "pkg/core/raw_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/json.h"

namespace talveron::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RawJson, ValueEndsAndMembers) {
  EXPECT_EQ(RawValueEnd(R"(  {"a": "}"} tail)"), 12u);
  EXPECT_EQ(RawValueEnd(R"("x\"y" z)"), 6u);
  EXPECT_EQ(RawValueEnd("12.50, 3"), 5u);
  EXPECT_EQ(RawValueEnd("[1, [2"), 6u);
  auto members = RawObjectMembers(R"( {"a\u0062" : [1.50, {"k": "v"}] , "c":null})");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "ab");
  EXPECT_EQ(members[0].second, R"([1.50, {"k": "v"}])");
  EXPECT_THAT(RawArrayItems(members[0].second), ElementsAre("1.50", R"({"k": "v"})"));
  EXPECT_THAT(RawArrayItems("[ ]"), IsEmpty());
  EXPECT_THAT(RawObjectMembers("[1]"), IsEmpty());
}

TEST(RawMember, TheValuesBytesAsWritten) {
  struct Case {
    std::string name;
    std::string text;
    std::string key;
    std::optional<std::string> want;
  } cases[] = {
      {"blanks and key order of its own", R"({"goal":"g","scope":{"objects": ["盒子"],  "ops" : ["pick"]},"n":1})",
       "scope", R"({"objects": ["盒子"],  "ops" : ["pick"]})"},
      {"white space around the value is not part of it", "{\"scope\" :\n\t[ 1 , 2 ]\r\n}", "scope", "[ 1 , 2 ]"},
      {"number forms stay", R"({"a":1.50e+2,"b":-0})", "a", "1.50e+2"},
      {"last member", R"({"a":1,"b":true})", "b", "true"},
      {"null is a value", R"({"a":null})", "a", "null"},
      {"string with escapes, braces and quotes", R"({"a":"}\"{\\","b":2})", "a", R"("}\"{\\")"},
      {"braces inside strings of a nested value", R"({"a":{"k":"]}","l":["{"]},"b":2})", "a",
       R"({"k":"]}","l":["{"]})"},
      {"escaped key", R"({"sc\u006fpe":{"x":1}})", "scope", R"({"x":1})"},
      {"a key given twice: the last, as parsing keeps it", R"({"a":{"v":1},"b":0,"a": [2]})", "a", "[2]"},
      {"a nested member of that name is not a top-level one", R"({"b":{"a":1}})", "a", std::nullopt},
      {"letter case counts", R"({"Scope":{}})", "scope", std::nullopt},
      {"leading byte order mark", "\xEF\xBB\xBF{\"a\": [1]}", "a", "[1]"},
      {"not an object", R"([{"a":1}])", "a", std::nullopt},
      {"invalid JSON", R"({"a":1,)", "a", std::nullopt},
      {"trailing garbage", R"({"a":1} x)", "a", std::nullopt},
      {"two values", R"({"a":1} {"a":2})", "a", std::nullopt},
      {"empty text", "", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> got = RawMember(c.text, c.key);
    if (!c.want) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *c.want);
    // The span is the value the parser reads for that key.
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(Parse(*got).value(), (*parsed)[c.key]);
  }
}

TEST(RawVerbatim, KeepsARawValuesBytesWhereRawTextCompacts) {
  const std::string text = R"({"objects": ["盒子", "<a&b>"],  "n" : 1.50})";
  Json raw = RawJSON(text);
  EXPECT_EQ(RawVerbatim(raw), text);
  EXPECT_EQ(RawText(raw), R"({"objects":["盒子","\u003ca\u0026b\u003e"],"n":1.50})");
  Json plain = {{"b", 1}, {"a", "<"}};
  EXPECT_EQ(RawVerbatim(plain), Marshal(plain));
}

TEST(MarshalKeepingRaw, EmbedsRawValuesByteForByte) {
  Json doc = Json::object();
  doc["goal"] = "<g>";
  doc["scope"] = RawJSON(R"({"objects": ["盒子"], "ops" : ["pick"]})");
  doc["list"] = Json::array({RawJSON("[ 1.0 ]"), 2});
  EXPECT_EQ(MarshalKeepingRaw(doc),
            R"({"goal":"\u003cg\u003e","scope":{"objects": ["盒子"], "ops" : ["pick"]},"list":[[ 1.0 ],2]})");
  EXPECT_EQ(Marshal(doc), R"({"goal":"\u003cg\u003e","scope":{"objects":["盒子"],"ops":["pick"]},"list":[[1.0],2]})");
  // The stored text reads back as the same value.
  EXPECT_EQ(Parse(MarshalKeepingRaw(doc)).value(), Parse(Marshal(doc)).value());
}

}  // namespace
}  // namespace talveron::core
