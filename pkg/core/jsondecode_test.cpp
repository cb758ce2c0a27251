/*
 * Tests that pin down how a chain of JsonFields readers fills C++ variables from a JSON object,
 * and the exact wording of its errors. Text passes either through DecodeJsonText, which hands the
 * parsed value to a Decode function, or through Parse followed by a chain built in the test. Each
 * chain ends in Done, whose status carries the message compared here. The last test covers the
 * opposite direction, where MarshalChecked refuses numbers that JSON cannot express.
 */
#include "pkg/core/jsondecode.h"

#include <gtest/gtest.h>

#include "pkg/core/json.h"

#include <cmath>
#include <limits>

namespace talveron::core {
namespace {

// The optional members let a test tell a missing or null key from a real zero or empty list; the
// plain ones just keep their defaults.
struct Rec {
  std::string name;
  int64_t count = 0;
  bool on = false;
  std::optional<double> ratio;
  Time at;
  std::optional<std::vector<std::string>> tags;
  Json extra;
};

// The name given to JsonFields becomes the prefix of every message, as in "Rec.count: expected a
// whole number".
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
  // A ratio of 0 and an empty tags list are present values, so both optionals must end up set. The
  // key "x" has no reader and must not cause a failure.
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
  // 20:00 at offset +08:00 is 12:00 UTC, and the half second survives the conversion.
  EXPECT_EQ(r->at.FormatRFC3339Nano(), "2026-12-16T12:00:00.5Z");
  ASSERT_TRUE(r->tags.has_value());
  EXPECT_TRUE(r->tags->empty());
  EXPECT_EQ(Marshal(r->extra), R"({"k":[1]})");

  // An explicit null counts as absent for the optional members, and the keys left out altogether
  // leave at and extra untouched.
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
      {R"({"name":1})", "Rec.name: expected a string, got the number 1"},
      {R"({"count":1.5})", "Rec.count: expected a whole number, got the number 1.5"},
      {R"({"ratio":"x"})", "Rec.ratio: expected a number, got a string"},
      {R"({"extra":[]})", "Rec.extra: expected an object, got a list"},
      {R"({"tags":[1]})", "Rec.tags[0]: expected a string, got the number 1"},
      {R"([1])", "Rec: expected a JSON object, got a list"},
  };
  // The path in a message reaches down to the list item, counted from zero: the 1 in "tags" is
  // reported as Rec.tags[0].
  for (const auto& c : cases) {
    auto r = DecodeJsonText<Rec>(c.text, Decode);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // For a malformed time and for broken JSON only the failure is checked, not the wording.
  EXPECT_FALSE(DecodeJsonText<Rec>(R"({"at":"yesterday"})", Decode));
  EXPECT_FALSE(DecodeJsonText<Rec>("{", Decode));
}

TEST(JsonFieldsTest, MoreWrongTypesNameTheItem) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"small":3000000000})", "Rec.small: expected a whole number within 32 bits, got the number 3000000000"},
      {R"({"on":"yes"})", "Rec.on: expected true or false, got a string"},
      {R"({"at":5})", "Rec.at: expected an RFC 3339 time text, got the number 5"},
      {R"({"list":[{},7]})", "Rec.list[1]: expected an object, got the number 7"},
      {R"({"list":{}})", "Rec.list: expected a list of objects, got an object"},
      {R"({"items":"x"})", "Rec.items: expected a list, got a string"},
      {R"({"items":[{"name":true}]})", "Item.name: expected a string, got a boolean"},
  };
  // The targets are made anew for each case. Keys missing from a text are passed over, so the one
  // bad key alone decides the message.
  for (const auto& c : cases) {
    // An int target narrows the accepted range: 3000000000 exceeds 2147483647 and is refused,
    // though an int64_t could hold it.
    int small = 0;
    bool on = false;
    Time at;
    Json list;
    struct Item {
      std::string name;
    };
    std::vector<Item> items;
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    // The item reader passed to Records starts its own chain named "Item", so its error reads
    // Item.name, without the outer Rec.items.
    auto s = JsonFields(*parsed, "Rec")
                 .Int("small", small)
                 .Bool("on", on)
                 .Time("at", at)
                 .ObjectList("list", list)
                 .Records("items", items,
                          [](const Json& v, Item& it) { return JsonFields(v, "Item").Text("name", it.name).Done(); })
                 .Done();
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST(JsonFieldsTest, OptionsRefuseUnknownKeysAndMatchCase) {
  auto parsed = Parse(R"({"Name":"a","count":2,"extra":null})");
  ASSERT_TRUE(parsed);
  std::string name;
  int64_t count = 0;
  Json extra;

  // Lenient: "Name" is not "name", and "extra" is ignored.
  ASSERT_TRUE(JsonFields(*parsed, "Rec").Text("name", name).Int("count", count).Done());
  EXPECT_EQ(name, "");
  EXPECT_EQ(count, 2);

  JsonFields::Options strict{.refuse_unknown_keys = true};
  // Each key a reader asks for counts as known, so "extra" has to be read here too. That leaves
  // "Name" as the only key to refuse.
  auto s = JsonFields(*parsed, "Rec", strict).Text("name", name).Int("count", count).Object("extra", extra).Done();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(Rec: unknown key "Name")");

  // With case ignored, "Name" satisfies the reader for "name", so nothing unknown remains although
  // refusal is still on.
  JsonFields::Options folding{.refuse_unknown_keys = true, .match_keys_ignoring_case = true};
  ASSERT_TRUE(JsonFields(*parsed, "Rec", folding).Text("name", name).Int("count", count).Object("extra", extra).Done());
  EXPECT_EQ(name, "a");
  EXPECT_TRUE(extra.is_null());
}

TEST(MarshalCheckedTest, RefusesNonFiniteNumbersAnywhere) {
  EXPECT_EQ(*MarshalChecked(Json{{"a", 1.5}}), R"({"a":1.5})");
  // The NaN sits in an array inside an object, so looking at the top-level value alone would miss
  // it.
  Json nested = {{"a", Json::array({1, std::nan("")})}};
  auto r = MarshalChecked(nested);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot write NaN as JSON");
  EXPECT_FALSE(MarshalChecked(Json(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(MarshalChecked(RawJSON(R"({"x":1})")));
}

}  // namespace
}  // namespace talveron::core
