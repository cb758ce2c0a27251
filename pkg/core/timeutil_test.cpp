/*
 * Checks the text forms of durations and instants with tables of cases. Durations are written and
 * read back, read from exact and rounded input, and refused with the exact message; instants are
 * tried in both the RFC 3339 and the database form. Each loop asserts success or failure before it
 * touches the value or the error, so one broken case ends its test with the text in the output.
 */
#include "pkg/core/timeutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace talveron::core {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// Every text FormatDuration writes reads back to the same duration.
TEST(DurationTest, EveryFormattedDurationParsesBack) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The values sit at the two ends of the range and around the points where FormatDuration changes
  // unit: 999 is "999ns", 1000 is "1µs" and 1001 is "1.001µs".
  const Duration cases[] = {
      Duration(kMin),
      Duration(kMin + 1),
      Duration(kMax),
      Duration(kMax - 1),
      Duration(1),
      Duration(-1),
      Duration(999),
      Duration(1000),
      Duration(1001),
      Duration(999999),
      Duration(1000001),
      Duration(999999999),
      Duration(1000000001),
      -Duration(999999999),
      seconds(59) + nanoseconds(999999999),
      minutes(59) + seconds(59) + nanoseconds(1),
      hours(2562047) + minutes(47) + seconds(16),
      -(hours(1) + nanoseconds(1)),
      milliseconds(1500),
      microseconds(850),
  };
  for (Duration d : cases) {
    std::string text = FormatDuration(d);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back) << d.count() << " -> " << text << ": " << back.error().Message();
    EXPECT_EQ(*back, d) << text;
  }
  // Both ends are also compared as text, because a round trip alone would pass if writer and
  // reader shared an error.
  EXPECT_EQ(FormatDuration(Duration(kMin)), "-2562047h47m16.854775808s");
  EXPECT_EQ(FormatDuration(Duration(kMax)), "2562047h47m16.854775807s");
}

// Exact expectations hold because the parser works in integers: "0.1h" is 1 * 3600000000000 / 10
// ns, six minutes. The two micro spellings use different Unicode letters, the micro sign and the
// Greek mu, and both must be known.
TEST(DurationTest, ParsesExactly) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"+1s", seconds(1)},
      {"-0", Duration(0)},
      {"1.000000001s", Duration(1000000001)},
      {"0.1h", minutes(6)},
      {"1.5µs", Duration(1500)},
      {"2μs", Duration(2000)},
      {"1h0.5m", hours(1) + seconds(30)},
      {"2562047h47m16.854775807s", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      // Digits below a nanosecond round to the nearest one.
      {"0.4ns", Duration(0)},
      {"1.0000000006s", Duration(1000000001)},
      {"0.1234567890123456789012345s", Duration(123456789)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// Covers three kinds of refusal: no number at all, a missing or unknown unit, and a value out of
// range. "2562047h47m16.854775808s" passes the check on every single part and fails only on the
// sum, by one nanosecond.
TEST(DurationTest, RefusalsSayWhatIsWrong) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "无效的时长 \"\""},
      {"abc", "无效的时长 \"abc\""},
      {"-", "无效的时长 \"-\""},
      {".s", "无效的时长 \".s\""},
      {"1", "时长 \"1\" 缺少单位"},
      {"1.5", "时长 \"1.5\" 缺少单位"},
      {"1x", "时长 \"1x\" 的单位 \"x\" 未知"},
      {"5\x1b[J", "时长 \"5\\x1b[J\" 的单位 \"\\x1b[J\" 未知"},
      {"9223372036854775808ns", "时长 \"9223372036854775808ns\" 超出可表示的范围"},
      {"-9223372036854775809ns", "时长 \"-9223372036854775809ns\" 超出可表示的范围"},
      {"2562048h", "时长 \"2562048h\" 超出可表示的范围"},
      {"2562047h47m16.854775808s", "时长 \"2562047h47m16.854775808s\" 超出可表示的范围"},
      {"99999999999999999999999s", "时长 \"99999999999999999999999s\" 超出可表示的范围"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Message(), c.want);
  }
}

// Texts that have the shape of a time but name no real instant are
// refused instead of rolling over into the next day, minute or hour.
TEST(TimeTest, ImpossibleDatesTimesAndOffsetsAreRefused) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"2026-02-30T00:00:00Z", "2026 年 2 月没有第 30 日"},
      {"2026-02-29T00:00:00Z", "2026 年 2 月没有第 29 日"},
      {"2026-04-31T00:00:00Z", "2026 年 4 月没有第 31 日"},
      {"2026-01-00T00:00:00Z", "2026 年 1 月没有第 0 日"},
      {"2026-13-01T00:00:00Z", "月份 13 不在 01 到 12 之间"},
      {"2026-00-01T00:00:00Z", "月份 00 不在 01 到 12 之间"},
      {"2026-01-01T24:00:00Z", "小时 24 不在 00 到 23 之间"},
      {"2026-01-01T00:60:00Z", "分钟 60 不在 00 到 59 之间"},
      {"2026-12-31T23:59:60Z", "秒 60 不在 00 到 59 之间"},
      {"2026-01-01T00:00:00+25:00", "时区偏移 +25:00 超出范围（小时 00 到 23，分钟 00 到 59）"},
      {"2026-01-01T00:00:00-24:00", "时区偏移 -24:00 超出范围（小时 00 到 23，分钟 00 到 59）"},
      {"2026-01-01T00:00:00+01:60", "时区偏移 +01:60 超出范围（小时 00 到 23，分钟 00 到 59）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rfc = Time::ParseRFC3339(c.text);
    ASSERT_FALSE(rfc);
    EXPECT_EQ(rfc.error().Message(), std::string("无法解析时间 \"") + c.text + "\": " + c.reason);
    // The same instant in the database form.
    std::string db = c.text;
    db[10] = ' ';
    // tail points into c.text, so cutting db down to its first 19 characters, the date and time,
    // does not disturb it.
    std::string_view tail(c.text + 19);
    db.resize(19);
    if (tail == "Z") {
      db += " +0000 UTC";
    } else {
      // Drops the colon, since ParseDB wants a compact offset: "+25:00" becomes " +2500 UTC".
      db += " " + std::string(tail.substr(0, 3)) + std::string(tail.substr(4)) + " UTC";
    }
    auto parsed = Time::ParseDB(db);
    ASSERT_FALSE(parsed) << db;
    // Only the start is compared, because a reason about the offset quotes it without the colon
    // here and so differs from c.reason.
    EXPECT_THAT(parsed.error().Message(), HasSubstr("无法解析时间 \"" + db + "\": "));
    // SQLite's own form has no offset; the date and time alone are wrong.
    if (tail == "Z") {
      EXPECT_FALSE(Time::ParseDB(db.substr(0, 19)).has_value()) << db.substr(0, 19);
    }
  }
}

// ParseDB takes both forms, as a T at index 10 sends the text on to ParseRFC3339. 00:30 at +23:59
// falls on the day before in UTC, and 23:00 at -0100 on 29 February moves into March.
TEST(TimeTest, RealEdgeDatesStillParse) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"2026-12-31T23:59:59.999999999Z", "2026-12-31T23:59:59.999999999Z"},
      {"2026-01-01T00:30:00+23:59", "2025-12-31T00:31:00Z"},
      {"2026-01-01T00:00:00-00:00", "2026-01-01T00:00:00Z"},
      {"2024-02-29 23:00:00 -0100 XYZ", "2024-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseDB(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->FormatRFC3339Nano(), c.want) << c.text;
  }
  // A year like 1900 is not a leap year; 2000 is.
  EXPECT_FALSE(Time::ParseRFC3339("1900-02-29T00:00:00Z").has_value());
  // A text without the shape of a time keeps the plain message, its bytes quoted.
  auto shapeless = Time::ParseRFC3339("yesterday\n");
  ASSERT_FALSE(shapeless);
  EXPECT_EQ(shapeless.error().Message(), "无法解析时间 \"yesterday\\n\"");
}

}  // namespace
}  // namespace talveron::core
