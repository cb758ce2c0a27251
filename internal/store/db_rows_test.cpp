// QueryRows and row reading on a connection whose statements fail on
// purpose: a SQL function that raises an error on the row it is told to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// fail_at(x, n): x, except that it raises "injected failure at row <n>"
// when x equals n. Rows of the test query are numbered 1, 2, 3 ...
void FailAt(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_int64 x = sqlite3_value_int64(argv[0]);
  if (x == sqlite3_value_int64(argv[1])) {
    std::string msg = "injected failure at row " + std::to_string(x);
    sqlite3_result_error(ctx, msg.c_str(), -1);
    return;
  }
  sqlite3_result_int64(ctx, x);
}

// Five numbered rows; fail_at stops stepping at row ?1 (0: never).
constexpr std::string_view kRows =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5) SELECT fail_at(x, ?) FROM n";

class QueryRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Open((dir_.path() / "rows.db").string()));
    auto s = db_.Acquire();
    ASSERT_EQ(
        sqlite3_create_function_v2(s.handle(), "fail_at", 2, SQLITE_UTF8, nullptr, FailAt, nullptr, nullptr, nullptr),
        SQLITE_OK);
  }

  // Runs kRows failing at fail_row, with fn refusing refuse_row (0: none),
  // and the given messages. Returns the status and the rows fn accepted.
  core::Status Run(int fail_row, int refuse_row, std::string_view query_msg, std::string_view scan_msg,
                   std::string_view iter_msg) {
    seen_.clear();
    auto s = db_.Acquire();
    return QueryRows(
        s, kRows, {fail_row},
        [&](const Row& r) -> core::Status {
          if (r.Int(0) == refuse_row) return core::Fail(refusal_);
          seen_.push_back(r.Int(0));
          return core::Ok();
        },
        query_msg, scan_msg, iter_msg);
  }

  TempDir dir_;
  Database db_;
  std::vector<int64_t> seen_;
  const core::Error refusal_ = core::Error::New("row refused");
};

TEST_F(QueryRowsTest, EveryRowReachesTheCallbackInOrder) {
  ASSERT_TRUE(Run(0, 0, "query", "scan", "iter"));
  EXPECT_THAT(seen_, ElementsAre(1, 2, 3, 4, 5));
  // A query without rows is no failure.
  auto s = db_.Acquire();
  int calls = 0;
  EXPECT_TRUE(QueryRows(
      s, "SELECT 1 WHERE 0", {},
      [&](const Row&) {
        ++calls;
        return core::Ok();
      },
      "query", "scan", "iter"));
  EXPECT_EQ(calls, 0);
}

TEST_F(QueryRowsTest, EachFailureIsWrappedWithItsOwnMessage) {
  struct Case {
    const char* name;
    int fail_row;
    int refuse_row;
    std::string want;
    std::vector<int64_t> seen;
    bool from_sqlite;  // carries SQLite's result codes
  } cases[] = {
      {"failing before any row", 1, 0, "读取失败: injected failure at row 1", {}, true},
      {"callback refusing a row", 0, 3, "解析失败: row refused", {1, 2}, false},
      {"stepping failing after some rows", 4, 0, "遍历失败: injected failure at row 4", {1, 2, 3}, true},
      {"stepping failing on the last row", 5, 0, "遍历失败: injected failure at row 5", {1, 2, 3, 4}, true},
      {"refusal before the failing row", 3, 2, "解析失败: row refused", {1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Status st = Run(c.fail_row, c.refuse_row, "读取失败", "解析失败", "遍历失败");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(seen_, c.seen);
    const SqliteError* code = st.error().As<SqliteError>();
    EXPECT_EQ(code != nullptr, c.from_sqlite);
    if (code) {
      EXPECT_EQ(code->code, SQLITE_ERROR);
    }
    if (!c.from_sqlite) {
      EXPECT_TRUE(core::Is(st.error(), refusal_));
    }
  }
  // The statement was reset after each failure: the connection still works.
  ASSERT_TRUE(Run(0, 0, "", "", ""));
  EXPECT_THAT(seen_, ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(QueryRowsTest, EmptyMessagesLeaveFailuresUnwrapped) {
  struct Case {
    const char* name;
    int fail_row;
    int refuse_row;
    std::string want;
  } cases[] = {
      {"failing before any row", 1, 0, "injected failure at row 1"},
      {"callback refusing a row", 0, 2, "row refused"},
      {"stepping failing after some rows", 3, 0, "injected failure at row 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Status st = Run(c.fail_row, c.refuse_row, "", "", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_THAT(st.error().Causes(), IsEmpty());
  }
  // The refusal comes back as the very error the callback returned.
  core::Status refused = Run(0, 2, "", "", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameIdentity(refusal_));
}

TEST_F(QueryRowsTest, AStatementThatCannotBePreparedFailsAsTheQuery) {
  auto s = db_.Acquire();
  int calls = 0;
  auto count = [&](const Row&) {
    ++calls;
    return core::Ok();
  };
  core::Status missing = QueryRows(s, "SELECT x FROM no_such_table", {}, count, "读取失败", "解析失败", "遍历失败");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "读取失败: no such table: no_such_table");
  core::Status args = QueryRows(s, kRows, {}, count, "读取失败", "解析失败", "遍历失败");
  ASSERT_FALSE(args);
  EXPECT_THAT(args.error().Message(), ::testing::StartsWith("读取失败: "));
  EXPECT_EQ(calls, 0);
}

// Stored times that name no real instant read as the zero time rather than
// rolling over into a neighbouring day or hour.
TEST_F(QueryRowsTest, ImpossibleStoredTimesReadAsZero) {
  struct Case {
    const char* text;
    std::string want;  // RFC 3339, or "" for the zero time
  } cases[] = {
      {"2026-12-16 12:00:00.5 +0000 UTC", "2026-12-16T12:00:00.5Z"},
      {"2026-12-16T14:00+02:00", "2026-12-16T12:00:00Z"},
      {"2026-12-16", "2026-12-16T00:00:00Z"},
      {"2026-02-30 00:00:00 +0000 UTC", ""},
      {"2026-02-30", ""},
      {"2026-12-16 24:00:00", ""},
      {"2026-12-16 12:00:60", ""},
      {"2026-12-16T12:00:00+25:00", ""},
      {"2026-12-16T12:00+24:00", ""},
      {"2026-12-16T12:00:00-01:60", ""},
      {"2026-12-16 12:00:00 +2500 UTC", ""},
  };
  auto s = db_.Acquire();
  for (const Case& c : cases) {
    std::string got = "<no row>";
    ASSERT_TRUE(s.QueryRow("SELECT ?", {c.text}, [&](const Row& r) {
      core::Time t = r.Time(0);
      got = t.IsZero() ? "" : t.FormatRFC3339Nano();
      return core::Ok();
    }));
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace talveron::store
