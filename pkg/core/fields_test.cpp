/*
 * Exercises the field tables by passing one record, Probe, through writing, reading, strict
 * reading and a walk over its columns. Expected JSON is compared as exact text from Marshal, so
 * the order of entries in kProbeFields matters as much as the values. Part serves as a nested
 * record with a table of its own, while Colour and Point go through the Via and JsonHooks
 * conversions. The last test calls fields_detail::Slot directly to cover how objects grow.
 */
#include "pkg/core/fields.h"

#include <gtest/gtest.h>

#include <utility>

#include "pkg/core/json.h"

namespace talveron::core {
namespace {

struct Part {
  std::string name;
  int count = 0;
};

inline constexpr auto kPartFields =
    Fields<Part>("Part", Field("name", &Part::name), Field("count", &Part::count).OmitEmpty());

// WriteValue and ReadValue call ToJson and FromJson unqualified, so this pair must stay in Part's
// namespace for argument-dependent lookup to find it when main and parts are handled.
Json ToJson(const Part& p) { return kPartFields.ToJson(p); }
Status FromJson(const Json& v, Part& p) { return kPartFields.FromJson(v, p); }

enum class Colour { kRed, kBlue };

std::string ColourText(const Colour& c) { return c == Colour::kBlue ? "blue" : "red"; }
// Any text other than "blue" gives kRed without an error; only a value that is not a string is
// refused, and that happens before this runs.
void ColourFromText(std::string text, Colour& c) { c = text == "blue" ? Colour::kBlue : Colour::kRed; }

using Point = std::pair<double, double>;

Json PointToJson(const Point& p) { return Json::array({p.first, p.second}); }
// p is assigned only after both numbers are checked, so a failed read leaves it unchanged. The
// message carries the record and key itself, and the wrong-type test expects it in that form.
Status PointFromJson(const Json& v, Point& p) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) {
    return Fail("Probe.point: expected two numbers");
  }
  p = {v[0].get<double>(), v[1].get<double>()};
  return Ok();
}

struct Probe {
  std::string id;
  std::string note;
  std::string source_id;
  int64_t revision = 0;
  int small = 0;
  bool on = false;
  double ratio = 0;
  std::optional<double> progress;
  Time created_at;
  std::optional<Time> ended_at;
  Json payload;
  Json extra;
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> refs;
  std::optional<Part> main;
  std::vector<Part> parts;
  Colour colour = Colour::kRed;
  Point point;
  std::string hidden_when_dash;
};

// Adding, moving or renaming an entry changes the expected texts below. An enum and a pair are not
// among the types WriteValue handles, hence the hooks on colour and point.
inline constexpr auto kProbeFields = Fields<Probe>(
    "Probe", Field("id", &Probe::id), Field("note", &Probe::note).OmitEmpty(),
    Field("source_id", &Probe::source_id).NoJson(), Field("revision", &Probe::revision), Field("small", &Probe::small),
    Field("on", &Probe::on), Field("ratio", &Probe::ratio), Field("progress", &Probe::progress).OmitEmpty(),
    Field("created_at", &Probe::created_at), Field("ended_at", &Probe::ended_at),
    Field("payload", &Probe::payload).Object(), Field("extra", &Probe::extra).OmitEmpty(), Field("tags", &Probe::tags),
    Field("refs", &Probe::refs), Field("main", &Probe::main).OmitEmpty(), Field("parts", &Probe::parts).OmitEmpty(),
    Field("colour", &Probe::colour).Via<std::string>(ColourText, ColourFromText),
    Field("point", &Probe::point).JsonHooks(PointToJson, PointFromJson),
    Field("hidden", &Probe::hidden_when_dash).OmitWhen([](const std::string& s) { return s == "-"; }));

Probe Filled() {
  Probe p;
  p.id = "p-1";
  p.note = "n";
  p.source_id = "never in JSON";
  p.revision = 3;
  p.small = -2;
  p.on = true;
  p.ratio = 0.5;
  // A set optional counts as non-empty whatever it holds, so this is written as "progress":0
  // despite OmitEmpty.
  p.progress = 0.0;
  p.created_at = Time::FromUnix(1800000000, 500000000);
  p.ended_at = Time::FromUnix(1800000001);
  p.payload = Json{{"k", 1}};
  // The expected text has the spaces gone but still lists "b" before "a", so the raw value's key
  // order must survive.
  p.extra = RawJSON(R"({ "b": 2, "a": [1, 2] })");
  p.tags = {"x", "y"};
  // Set but empty, which must come out as [] and not as the null of an unset optional.
  p.refs = std::vector<std::string>{};
  // The zero count is left out by Part's own table, giving {"name":"m"}.
  p.main = Part{"m", 0};
  p.parts = {{"a", 1}, {"b", 2}};
  p.colour = Colour::kBlue;
  p.point = {1.5, -2};
  p.hidden_when_dash = "shown";
  return p;
}

// All members but one keep their defaults. The dash makes the OmitWhen predicate true; an empty
// string would still be written, as that field has no OmitEmpty.
Probe Dashed() {
  Probe p;
  p.hidden_when_dash = "-";
  return p;
}

TEST(FieldTableTest, WritesKeysInTableOrderWithTheirRules) {
  struct Case {
    const char* name;
    Probe probe;
    const char* want;
  } cases[] = {
      {"filled", Filled(),
       R"({"id":"p-1","note":"n","revision":3,"small":-2,"on":true,"ratio":0.5,"progress":0,)"
       R"("created_at":"2027-01-15T08:00:00.5Z","ended_at":"2027-01-15T08:00:01Z","payload":{"k":1},)"
       R"("extra":{"b":2,"a":[1,2]},"tags":["x","y"],"refs":[],"main":{"name":"m"},)"
       R"("parts":[{"name":"a","count":1},{"name":"b","count":2}],"colour":"blue","point":[1.5,-2],)"
       R"("hidden":"shown"})"},
      // Empty values: omit-empty keys and the unset optional time are left
      // out, other unset optionals are null, the zero time is written.
      {"empty", Dashed(),
       R"({"id":"","revision":0,"small":0,"on":false,"ratio":0,"created_at":"0001-01-01T00:00:00Z",)"
       R"("payload":null,"tags":[],"refs":null,"colour":"red","point":[0,0]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(kProbeFields.ToJson(c.probe)), c.want) << c.name;
  }
}

TEST(FieldTableTest, ReadsBackWhatItWritesAndKeepsAbsentFields) {
  Probe in = Filled();
  Probe out;
  ASSERT_TRUE(kProbeFields.FromJson(kProbeFields.ToJson(in), out));
  // Comparing the written texts covers every JSON field at once, since Probe has no equality
  // operator.
  EXPECT_EQ(Marshal(kProbeFields.ToJson(out)), Marshal(kProbeFields.ToJson(in)));
  EXPECT_EQ(out.source_id, "");  // not part of the JSON form
  EXPECT_EQ(out.colour, Colour::kBlue);
  EXPECT_EQ(out.point, in.point);
  ASSERT_TRUE(out.ended_at.has_value());
  EXPECT_EQ(*out.ended_at, *in.ended_at);
  ASSERT_TRUE(out.refs.has_value());
  EXPECT_TRUE(out.refs->empty());

  // Missing keys and nulls keep the field; unknown keys are ignored; a null
  // list of texts clears the optional list.
  Probe kept = Filled();
  auto parsed = Parse(R"({"id":null,"note":"m","unknown":[1],"refs":null,"main":null,"colour":null})");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(kProbeFields.FromJson(*parsed, kept));
  EXPECT_EQ(kept.id, "p-1");
  EXPECT_EQ(kept.note, "m");
  EXPECT_FALSE(kept.refs.has_value());
  ASSERT_TRUE(kept.main.has_value());
  EXPECT_EQ(kept.main->name, "m");
  // ReadField must stop at f.Has for a null: going on would pass an empty string to ColourFromText
  // and turn the colour red.
  EXPECT_EQ(kept.colour, Colour::kBlue);
  EXPECT_EQ(kept.parts.size(), 2u);
}

// Each input has one fault, and only the start of the message is compared, which lets the
// created_at case leave out the time parser's wording. Faults inside main and parts are reported
// under "Part" because the nested table reads them with its own name.
TEST(FieldTableTest, WrongTypesNameTheRecordAndKey) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"id":1})", "Probe.id: expected a string, got the number 1"},
      {R"({"revision":"3"})", "Probe.revision: expected a whole number, got a string"},
      {R"({"progress":true})", "Probe.progress: expected a number, got a boolean"},
      {R"({"created_at":"yesterday"})", "Probe.created_at: "},
      {R"({"payload":[1]})", "Probe.payload: expected an object, got a list"},
      {R"({"tags":"x"})", "Probe.tags: expected a list of strings, got a string"},
      {R"({"main":{"count":"1"}})", "Part.count: expected a whole number within 32 bits, got a string"},
      {R"({"parts":[{"name":2}]})", "Part.name: expected a string, got the number 2"},
      {R"({"colour":5})", "Probe.colour: expected a string, got the number 5"},
      {R"({"point":"here"})", "Probe.point: expected two numbers"},
      {R"("probe")", "Probe: expected a JSON object, got a string"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    Probe p;
    auto s = kProbeFields.FromJson(*parsed, p);
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().Message().starts_with(c.want)) << c.text << " gave " << s.error().Message();
  }
}

// NoJson empties the key of source_id, so strict reading treats it as unknown although the struct
// has that member. The default options accept the same input.
TEST(FieldTableTest, StrictReadingRefusesKeysOutsideTheTable) {
  auto parsed = Parse(R"({"id":"a","source_id":"s"})");
  ASSERT_TRUE(parsed);
  Probe p;
  ASSERT_TRUE(kProbeFields.FromJson(*parsed, p));
  auto s = kProbeFields.FromJson(*parsed, p, {.refuse_unknown_keys = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(Probe: unknown key "source_id")");
}

TEST(FieldTableTest, TableIsConstantAndDescribesColumns) {
  static_assert(kProbeFields.name() == "Probe");
  std::string keys;
  std::string columns;
  kProbeFields.ForEach([&](const auto& f) {
    keys += std::string(f.key()) + ",";
    columns += std::string(f.column()) + ",";
  });
  // NoJson clears the key but not the column, so source_id shows up as the empty entry between two
  // commas here and by name in the columns.
  EXPECT_TRUE(keys.starts_with("id,note,,revision,")) << keys;
  EXPECT_TRUE(columns.starts_with("id,note,source_id,revision,")) << columns;
}

// An object's slots keep their keys in order while the object grows past
// its first capacities, hand back the member of a key already there, and
// keep the values written before a growth, nested ones included.
TEST(FieldTableTest, SlotsKeepOrderAndValuesWhileTheObjectGrows) {
  Json object;
  fields_detail::MakeObject(object);
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back("key_with_a_long_name_" + std::to_string(i));
    // The reference from Slot is used at once, because a later call may move the members to a
    // larger list. Starting with no room, the list is moved at sizes 1, 2, 4, 8, 16 and 32 on the
    // way to 40.
    fields_detail::Slot(object, keys.back()) = Json{{"n", i}, {"list", Json::array({i, "x"})}};
  }
  // The key exists, so its value is replaced in place: the size stays 40 and the position stays 3.
  fields_detail::Slot(object, "key_with_a_long_name_3") = "again";
  ASSERT_EQ(object.size(), 40u);
  int i = 0;
  for (const auto& [key, value] : object.items()) {
    EXPECT_EQ(key, keys[static_cast<size_t>(i)]);
    if (i == 3) {
      EXPECT_EQ(value, "again");
    } else {
      // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
      EXPECT_EQ(value, (Json{{"n", i}, {"list", Json::array({i, "x"})}}));
    }
    ++i;
  }
  // A null value is not an object yet, so Slot falls back to operator[], which turns it into one.
  Json null_slot;
  fields_detail::Slot(null_slot, "a") = 1;
  EXPECT_EQ(Marshal(null_slot), R"({"a":1})");
}

}  // namespace
}  // namespace talveron::core
