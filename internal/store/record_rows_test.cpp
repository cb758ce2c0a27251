/*
 * Checks how a record's field list maps to a table: the column list, the generated INSERT with its
 * arguments, and the scan of a row back into a record. Sample and kSampleFields cover the special
 * cases, such as a renamed column, a field without a column and an enum stored as a number. The
 * fixture creates a matching in-memory table before a test and closes the database after it. Full
 * supplies a record with every field set; the round trip inserts it beside sparser rows and reads
 * all of them back through ReadAll.
 */
#include "internal/store/record_rows.h"

#include <gtest/gtest.h>

namespace talveron::store {
namespace {

enum class Mode { kAuto, kManual };

int64_t ModeNumber(const Mode& m) { return m == Mode::kManual ? 1 : 0; }
// Any number other than 1 reads as kAuto, so the mode column's default of 0 gives kAuto too.
void ModeFromNumber(int64_t n, Mode& m) { m = n == 1 ? Mode::kManual : Mode::kAuto; }

struct Sample {
  std::string id;
  std::string owner_id;  // column "owner"
  std::string label;     // JSON only
  std::string origin;    // row only
  int64_t revision = 0;
  int priority = 0;
  bool enabled = false;
  double weight = 0;
  std::optional<double> score;
  core::Time created_at;
  std::optional<core::Time> ended_at;
  std::optional<std::string> note;
  std::optional<int64_t> limit;
  core::Json extra;
  std::vector<std::string> tags;
  Mode mode = Mode::kAuto;
};

// The order here is also the order of the column list, the INSERT and the scan, so moving a field
// changes the strings the tests expect. Of the 16 fields only label has no column, which leaves
// 15.
inline constexpr auto kSampleFields = core::Fields<Sample>(
    "Sample", core::Field("id", &Sample::id), core::Field("owner_id", &Sample::owner_id).Column("owner"),
    core::Field("label", &Sample::label).NoColumn(), core::Field("origin", &Sample::origin).NoJson(),
    core::Field("revision", &Sample::revision), core::Field("priority", &Sample::priority),
    core::Field("enabled", &Sample::enabled), core::Field("weight", &Sample::weight),
    core::Field("score", &Sample::score), core::Field("created_at", &Sample::created_at),
    core::Field("ended_at", &Sample::ended_at), core::Field("note", &Sample::note),
    core::Field("limit_value", &Sample::limit), core::Field("extra_json", &Sample::extra),
    core::Field("tags_json", &Sample::tags),
    core::Field("mode", &Sample::mode).Via<int64_t>(ModeNumber, ModeFromNumber));

// id and revision are NOT NULL without a default, so an insert has to supply them. The other NOT
// NULL columns have defaults, which is what lets an insert skip them. seq and body are not in
// kSampleFields.
constexpr std::string_view kSchema =
    "CREATE TABLE samples (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, owner TEXT NOT NULL "
    "DEFAULT '', origin TEXT NOT NULL DEFAULT '', revision INTEGER NOT NULL, priority INTEGER NOT NULL DEFAULT 0, "
    "enabled INTEGER NOT NULL DEFAULT 0, weight REAL NOT NULL DEFAULT 0, score REAL, created_at TIMESTAMP, "
    "ended_at TIMESTAMP, note TEXT, limit_value INTEGER, extra_json TEXT NOT NULL DEFAULT '{}', "
    "tags_json TEXT NOT NULL DEFAULT '[]', mode INTEGER NOT NULL DEFAULT 0, body TEXT)";

class RecordRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Open(":memory:"));
    auto s = db_.Acquire();
    ASSERT_TRUE(s.ExecScript(kSchema));
  }
  void TearDown() override { ASSERT_TRUE(db_.Close()); }

  // Every sample row read with the table's columns, after the row's seq.
  std::vector<Sample> ReadAll() {
    std::vector<Sample> out;
    auto s = db_.Acquire();
    auto st = s.Query("SELECT seq, " + ColumnList(kSampleFields) + " FROM samples ORDER BY seq", {}, [&](const Row& r) {
      Sample sample;
      // The row's seq is column 0, so the scan starts at 1. ScanInto returns the index after the
      // last column it read: 1 + 15 = 16, the row's full width.
      EXPECT_EQ(ScanInto(kSampleFields, r, 1, sample), r.ColumnCount());
      out.push_back(std::move(sample));
      return core::Ok();
    });
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  Database db_;
};

Sample Full() {
  Sample x;
  x.id = "s-1";
  x.owner_id = "u-1";
  x.label = "not stored";
  x.origin = "import";
  x.revision = 7;
  x.priority = -3;
  x.enabled = true;
  x.weight = 0.25;
  // Here and in note and limit the optional is set to a zero or empty value, so the round trip can
  // tell a stored 0 or "" from NULL.
  x.score = 0.0;
  // The non-zero second argument makes the round trip fail if the part below a second is lost.
  x.created_at = core::Time::FromUnix(1800000000, 500000000);
  x.ended_at = core::Time::FromUnix(1800000001);
  x.note = "";
  x.limit = 0;
  x.extra = core::RawJSON(R"({ "k": [1, 2] })");
  x.tags = {"a", "b"};
  x.mode = Mode::kManual;
  return x;
}

TEST_F(RecordRowsTest, ColumnListFollowsTheTable) {
  EXPECT_EQ(ColumnList(kSampleFields),
            "id, owner, origin, revision, priority, enabled, weight, score, created_at, ended_at, note, "
            "limit_value, extra_json, tags_json, mode");
  EXPECT_EQ(ColumnList(kSampleFields, "s.").substr(0, 14), "s.id, s.owner,");
  // Evaluated at compile time, so a column added to the list without updating this count stops the
  // build.
  static_assert(ColumnCount(kSampleFields) == 15);
}

TEST_F(RecordRowsTest, InsertBuildsTheStatementAndItsArguments) {
  auto plain = Insert(kSampleFields, "samples");
  EXPECT_EQ(plain.Sql(),
            "INSERT INTO samples (id, owner, origin, revision, priority, enabled, weight, score, created_at, ended_at, "
            "note, limit_value, extra_json, tags_json, mode) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(plain.Args(Full()).size(), 15u);

  // Skip drops the column with its argument. Set on a mapped column keeps its place and fixes its
  // value, while Set on an unmapped one adds it at the end: 15 - 2 + 1 = 14 arguments, with
  // revision at index 2 and body at 13.
  auto shaped = Insert(kSampleFields, "samples").Skip("origin").Skip("priority").Set("revision", 1).Set("body", "{}");
  EXPECT_EQ(shaped.Sql(),
            "INSERT INTO samples (id, owner, revision, enabled, weight, score, created_at, ended_at, note, "
            "limit_value, extra_json, tags_json, mode, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto args = shaped.Args(Full());
  ASSERT_EQ(args.size(), 14u);
  EXPECT_EQ(args[2].int_value(), 1);  // revision fixed, not the record's 7
  EXPECT_EQ(args[13].text_value(), "{}");
  EXPECT_EQ(Insert(kSampleFields, "samples").OrIgnore().Sql().substr(0, 29), "INSERT OR IGNORE INTO samples");
}

TEST_F(RecordRowsTest, InsertAndScanRoundTrip) {
  {
    // The enclosing block ends this lease before ReadAll acquires its own.
    auto s = db_.Acquire();
    auto insert = Insert(kSampleFields, "samples");
    ASSERT_TRUE(s.Exec(insert.Sql(), insert.Args(Full())));
    Sample empty;
    empty.id = "s-2";
    // The three skipped columns take the table's defaults: 0, '{}' and '[]'.
    auto skipped = Insert(kSampleFields, "samples").Skip("priority").Skip("extra_json").Skip("tags_json");
    ASSERT_TRUE(s.Exec(skipped.Sql(), skipped.Args(empty)));
    // A row written by hand with NULL in every nullable column.
    ASSERT_TRUE(s.Exec("INSERT INTO samples (id, revision) VALUES ('s-3', 2)"));
  }
  auto rows = ReadAll();
  ASSERT_EQ(rows.size(), 3u);

  const Sample& full = rows[0];
  Sample want = Full();
  EXPECT_EQ(full.id, want.id);
  EXPECT_EQ(full.owner_id, want.owner_id);
  EXPECT_EQ(full.label, "");  // no column
  EXPECT_EQ(full.origin, "import");
  EXPECT_EQ(full.revision, 7);
  EXPECT_EQ(full.priority, -3);
  EXPECT_TRUE(full.enabled);
  EXPECT_EQ(full.weight, 0.25);
  EXPECT_EQ(full.score, std::optional<double>(0.0));
  EXPECT_EQ(full.created_at, want.created_at);
  EXPECT_EQ(full.ended_at, want.ended_at);
  EXPECT_EQ(full.note, std::optional<std::string>(""));
  EXPECT_EQ(full.limit, std::optional<int64_t>(0));
  EXPECT_TRUE(core::IsRawJSON(full.extra));
  // The stored text comes back as raw JSON, and marshalling it gives the compact form without the
  // spaces used in Full.
  EXPECT_EQ(core::Marshal(full.extra), R"({"k":[1,2]})");
  EXPECT_EQ(full.tags, want.tags);
  EXPECT_EQ(full.mode, Mode::kManual);

  // Unset optionals are stored as NULL and read back unset; skipped columns
  // keep their defaults.
  const Sample& empty = rows[1];
  EXPECT_EQ(empty.id, "s-2");
  EXPECT_FALSE(empty.score.has_value());
  EXPECT_TRUE(empty.created_at.IsZero());
  EXPECT_FALSE(empty.ended_at.has_value());
  EXPECT_FALSE(empty.note.has_value());
  EXPECT_FALSE(empty.limit.has_value());
  EXPECT_EQ(core::Marshal(empty.extra), "{}");
  EXPECT_TRUE(empty.tags.empty());

  const Sample& nulls = rows[2];
  EXPECT_EQ(nulls.owner_id, "");
  EXPECT_EQ(nulls.revision, 2);
  // created_at is not optional in the record, so a NULL column reads as the zero time.
  EXPECT_TRUE(nulls.created_at.IsZero());
  EXPECT_FALSE(nulls.note.has_value());
  EXPECT_EQ(nulls.mode, Mode::kAuto);

  // Scan with the record's columns at the start of the row.
  auto s = db_.Acquire();
  Sample first;
  auto found =
      s.QueryRow("SELECT " + ColumnList(kSampleFields) + " FROM samples WHERE id = ?", {"s-1"}, [&](const Row& r) {
        // Without seq in the SELECT the record starts at column 0, so no offset is needed.
        first = Scan(kSampleFields, r);
        return core::Ok();
      });
  // The first test is that the query succeeded, the second that a row matched.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(first.owner_id, "u-1");
  EXPECT_EQ(first.mode, Mode::kManual);
}

}  // namespace
}  // namespace talveron::store
