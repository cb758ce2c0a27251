#include "pkg/core/jsondecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace talveron::core {
namespace {

struct Rec {
  std::string name;
  int64_t count = 0;
  bool on = false;
  std::optional<double> ratio;
  Time at;
  std::optional<std::vector<std::string>> tags;
  Json extra;
};

Status Decode(const Json& v, Rec& r) {
  return JsonFields(v, "Rec")
      .Text("name", r.name)
      .Int("count", r.count)
      .Bool("on", r.on)
      .Number("ratio", r.ratio)
      .Time("at", r.at)
      .TextList("tags", r.tags)
      .Object("extra", r.extra)
      .Done();
}

TEST(JsonFieldsTest, ReadsKnownKeysIgnoresUnknownAndKeepsAbsent) {
  auto r = DecodeJsonText<Rec>(
      R"({"name":"a","count":3,"on":true,"ratio":0,"at":"2026-12-16T20:00:00.5+08:00","tags":[],"x":1,)"
      R"("extra":{"k":[1]}})",
      Decode);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, 3);
  EXPECT_TRUE(r->on);
  ASSERT_TRUE(r->ratio.has_value());
  EXPECT_EQ(*r->ratio, 0.0);
  EXPECT_EQ(r->at.FormatRFC3339Nano(), "2026-12-16T12:00:00.5Z");
  ASSERT_TRUE(r->tags.has_value());
  EXPECT_TRUE(r->tags->empty());
  EXPECT_EQ(Marshal(r->extra), R"({"k":[1]})");

  auto empty = DecodeJsonText<Rec>(R"({"ratio":null,"tags":null})", Decode);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->ratio.has_value());
  EXPECT_FALSE(empty->tags.has_value());
  EXPECT_TRUE(empty->at.IsZero());
  EXPECT_TRUE(empty->extra.is_null());
}

TEST(JsonFieldsTest, WrongTypesFailNamingTheField) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number 1 into Rec.name of type string"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Rec.count of type int64"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into Rec.ratio of type number"},
      {R"({"extra":[]})", "json: cannot unmarshal array into Rec.extra of type object"},
      {R"({"tags":[1]})", "json: cannot unmarshal number 1 into Rec.tags of type string"},
      {R"([1])", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& c : cases) {
    auto r = DecodeJsonText<Rec>(c.text, Decode);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_FALSE(DecodeJsonText<Rec>(R"({"at":"yesterday"})", Decode));
  EXPECT_FALSE(DecodeJsonText<Rec>("{", Decode));
}

TEST(MarshalCheckedTest, RefusesNonFiniteNumbersAnywhere) {
  EXPECT_EQ(*MarshalChecked(Json{{"a", 1.5}}), R"({"a":1.5})");
  Json nested = {{"a", Json::array({1, std::nan("")})}};
  auto r = MarshalChecked(nested);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
  EXPECT_FALSE(MarshalChecked(Json(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(MarshalChecked(RawJSON(R"({"x":1})")));
}

}  // namespace
}  // namespace talveron::core
