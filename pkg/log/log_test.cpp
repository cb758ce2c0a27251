/*
 * Sends records through real loggers into test writers, then parses the emitted text back as JSON
 * to compare members, their order, levels and times. Most tests read a snapshot from the in-memory
 * writer and pass its lines to a helper that also checks the framing, so a record split over two
 * lines fails there. The time-zone cases change the process-wide TZ variable and must restore it
 * for the tests that follow. The fatal case ends its process, so it runs as a death test and is
 * judged by exit status and standard error.
 */
#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <thread>

#include "pkg/core/env.h"
#include "pkg/core/json.h"

namespace talveron::log {
namespace {

// Collects the lines handed to it.
class CaptureWriter : public Writer {
 public:
  // Stores a copy: the view points into a string local to the logger's Emit and is gone once the
  // call returns.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Gives a snapshot taken under the lock. Records written later do not appear in it, so tests
  // call this again after logging more.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Used by the death test, which can match only what the child process prints on standard error.
// The "!" uses up the result of write, as some compilers warn about an ignored result even behind
// a plain cast to void.
class StderrWriter : public Writer {
 public:
  void Write(std::string_view line) override { (void)!::write(STDERR_FILENO, line.data(), line.size()); }
};

// Yields keys in the object's iteration order. The order checks rely on the parser keeping members
// as they were written, not sorted.
std::vector<std::string> Keys(const core::Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The first line feed must also be the last character, so one inside a message or value has to
// arrive escaped. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value; text that does not parse yields a default Json.
core::Json ParseLine(const std::string& line) {
  EXPECT_TRUE(line.ends_with("\n")) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  auto parsed = core::Parse(line.substr(0, line.size() - 1));
  EXPECT_TRUE(parsed.has_value()) << line;
  return parsed.value_or(core::Json());
}

TEST(LevelTest, ParseAndNames) {
  struct Case {
    std::string_view text;
    Level want;
  };
  // Covers mixed case, surrounding white space and both spellings of warn. Unknown, empty and
  // blank texts fall through to Info.
  for (const Case& c : std::vector<Case>{{"trace", Level::kTrace},
                                         {"DEBUG", Level::kDebug},
                                         {"Info", Level::kInfo},
                                         {"warn", Level::kWarn},
                                         {" \tWARNING\n ", Level::kWarn},
                                         {"error", Level::kError},
                                         {"fatal", Level::kFatal},
                                         {"verbose", Level::kInfo},
                                         {"", Level::kInfo},
                                         {"   ", Level::kInfo}}) {
    EXPECT_EQ(ParseLevel(c.text), c.want) << "text " << c.text;
  }
  EXPECT_EQ(LevelName(Level::kTrace), "TRACE");
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kInfo), "INFO");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kError), "ERROR");
  EXPECT_EQ(LevelName(Level::kFatal), "FATAL");
  // 1 lies between Info (0) and Warn (4), so it matches no named level.
  EXPECT_EQ(LevelName(static_cast<Level>(1)), "UNKNOWN");
  EXPECT_EQ(static_cast<int>(Level::kTrace), -8);
  EXPECT_EQ(static_cast<int>(Level::kFatal), 12);
}

TEST(LoggerTest, MembersInOrderWithBoundFieldsFirst) {
  auto out = std::make_shared<CaptureWriter>();
  Logger base = Logger::New(Level::kInfo, out);
  Logger a = base.WithField("a", 1);
  Logger b = a.WithField("b", "two");
  b.Info("hello", {{"c", true}});
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  core::Json rec = ParseLine(lines[0]);
  // The order follows Emit: three fixed members, then bound fields in the order they were added,
  // then those of the call.
  EXPECT_THAT(Keys(rec), ::testing::ElementsAre("time", "level", "msg", "a", "b", "c"));
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["msg"], "hello");
  EXPECT_EQ(rec["a"], 1);
  EXPECT_EQ(rec["b"], "two");
  EXPECT_EQ(rec["c"], true);

  // A copy made from the base after another copy got a field does not see it.
  auto out2 = std::make_shared<CaptureWriter>();
  Logger base2 = Logger::New(Level::kInfo, out2);
  Logger with_x = base2.WithField("x", 1);
  Logger with_y = base2.WithField("y", 2);
  with_y.Info("m");
  with_x.Info("m");
  lines = out2->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(Keys(ParseLine(lines[0])), ::testing::ElementsAre("time", "level", "msg", "y"));
  EXPECT_THAT(Keys(ParseLine(lines[1])), ::testing::ElementsAre("time", "level", "msg", "x"));
}

TEST(LoggerTest, ValueFormsAndDuplicateKeys) {
  auto out = std::make_shared<CaptureWriter>();
  Logger l = Logger::New(Level::kTrace, out);
  core::Json map = core::Json::object();
  map["k"] = "v";
  l.WithField("k", "bound")
      .Debug("values", {{"k", "call"},
                        {"text", "a<b & \"c\"\n"},
                        {"int", -3},
                        {"u", uint64_t{18446744073709551615ull}},
                        {"float", 1.5},
                        {"bool", false},
                        {"list", std::vector<std::string>{"x", "y"}},
                        {"map", map},
                        {"err", core::Error::New("读取失败")},
                        {"at", core::Time::FromUnix(1781611200, 500000000)},
                        {"took", core::Duration(std::chrono::milliseconds(1500))},
                        {"none", nullptr}});
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // Both "k" members are written, bound one first.
  EXPECT_NE(line.find(R"("k":"bound","k":"call")"), std::string::npos) << line;
  core::Json rec = ParseLine(line);
  EXPECT_EQ(rec["text"], "a<b & \"c\"\n");
  EXPECT_EQ(rec["int"], -3);
  // The largest 64-bit unsigned value, which would change if it passed through a signed integer or
  // a double.
  EXPECT_EQ(rec["u"], 18446744073709551615ull);
  EXPECT_EQ(rec["float"], 1.5);
  EXPECT_EQ(rec["bool"], false);
  EXPECT_EQ(rec["list"], core::Json({"x", "y"}));
  EXPECT_EQ(rec["map"]["k"], "v");
  EXPECT_EQ(rec["err"], "读取失败");
  EXPECT_EQ(rec["at"], "2026-06-16T12:00:00.5Z");
  // 1500 ms is written as a count of nanoseconds: 1500 * 1000000.
  EXPECT_EQ(rec["took"], 1500000000);
  EXPECT_TRUE(rec["none"].is_null());
}

TEST(LoggerTest, SharedLevelAcrossCopies) {
  auto out = std::make_shared<CaptureWriter>();
  Logger first = Logger::New(Level::kInfo, out);
  Logger copy = first.WithField("c", 1);
  first.Debug("hidden");
  first.Trace("hidden");
  EXPECT_TRUE(out->Lines().empty());
  EXPECT_EQ(first.GetLevel(), Level::kInfo);

  // Set through the copy but seen through the first logger, since both point to the same shared
  // state. -8 is the number behind Trace.
  copy.SetLevel(static_cast<Level>(-8));
  EXPECT_EQ(first.GetLevel(), Level::kTrace);
  first.Trace("shown");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseLine(lines[0])["level"], "TRACE");

  first.SetLevel(Level::kError);
  // Warn (4) is below the Error threshold (8) and is dropped; Error itself passes because the
  // comparison is "at least".
  copy.Warn("hidden");
  copy.Error("shown");
  lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ParseLine(lines[1])["level"], "ERROR");

  // A logger from another New has its own setting.
  auto other_out = std::make_shared<CaptureWriter>();
  Logger other = Logger::New(Level::kInfo, other_out);
  other.Info("own");
  EXPECT_EQ(other_out->Lines().size(), 1u);
}

TEST(LoggerTest, WithErrorAndTraceID) {
  auto out = std::make_shared<CaptureWriter>();
  Logger l = Logger::New(Level::kInfo, out);
  // An empty optional adds no member at all, rather than a null "error".
  l.WithError(std::nullopt).Info("no error");
  l.WithError(core::Error::Wrap("打开失败", core::Error::New("权限不足"))).WithTraceID("abc").Info("with");
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(Keys(ParseLine(lines[0])), ::testing::ElementsAre("time", "level", "msg"));
  core::Json rec = ParseLine(lines[1]);
  EXPECT_THAT(Keys(rec), ::testing::ElementsAre("time", "level", "msg", "error", "trace_id"));
  EXPECT_EQ(rec["error"], "打开失败: 权限不足");
  EXPECT_EQ(rec["trace_id"], "abc");
}

TEST(LoggerTest, WithFieldsAddsEveryPair) {
  auto out = std::make_shared<CaptureWriter>();
  Logger l = Logger::New(Level::kInfo, out).WithFields({{"x", 1}, {"y", "z"}});
  l.Info("m");
  core::Json rec = ParseLine(out->Lines().at(0));
  EXPECT_EQ(rec["x"], 1);
  EXPECT_EQ(rec["y"], "z");
  // Two bound pairs plus time, level and msg.
  EXPECT_EQ(rec.size(), 5u);
}

TEST(LoggerTest, TimeIsLocalRFC3339WithTrimmedFraction) {
  auto out = std::make_shared<CaptureWriter>();
  Logger l = Logger::New(Level::kInfo, out);
  // Both readings bracket the record's own. The parsed time must fall between them, which also
  // catches a wrong offset or a fraction cut short.
  core::Time before = core::Time::Now();
  l.Info("m");
  core::Time after = core::Time::Now();
  std::string t = ParseLine(out->Lines().at(0))["time"];
  // A fraction must end in 1 to 9, so ".5" matches while ".50" and a bare "." do not; a whole
  // second has no fraction.
  static const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)$)");
  EXPECT_TRUE(std::regex_match(t, shape)) << t;
  auto parsed = core::Time::ParseRFC3339(t);
  ASSERT_TRUE(parsed) << t;
  EXPECT_FALSE(parsed->Before(before));
  EXPECT_FALSE(parsed->After(after));
}

// Restores TZ when the test ends.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = core::env::Lookup("TZ"); }
  void TearDown() override {
    // Best effort: a failed restore cannot fail a test that already ran.
    if (saved_) {
      (void)core::env::Set("TZ", *saved_);
    } else {
      (void)core::env::Unset("TZ");
    }
    // Makes the C library read TZ again; otherwise later tests could still run in the last zone
    // used here.
    tzset();
  }
  // A failed ASSERT leaves only this function, not the test that called it.
  void Use(std::string_view tz) {
    ASSERT_TRUE(core::env::Set("TZ", tz));
    tzset();
  }
  // Empty when TZ was not set before the test, in which case TearDown removes the variable instead
  // of setting it.
  std::optional<std::string> saved_;
};

// POSIX zone strings count hours west of UTC, so "CST-8" is eight hours ahead: 12:00:02 UTC
// becomes 20:00:02+08:00. In the "EST5" case 100 ns fills nine digits as 000000100 and is trimmed
// to .0000001.
TEST_F(TimeZoneTest, RecordTimeCarriesLocalOffset) {
  struct Case {
    std::string_view tz;
    int64_t secs;
    int32_t nanos;
    std::string_view want;
  };
  // Each case has its own second: the formatter keeps the last second's text.
  const std::vector<Case> cases = {
      {"UTC0", 1781611200, 500000000, "2026-06-16T12:00:00.5Z"},
      {"UTC0", 1781611201, 0, "2026-06-16T12:00:01Z"},
      {"CST-8", 1781611202, 123456789, "2026-06-16T20:00:02.123456789+08:00"},
      {"EST5", 1781611203, 100, "2026-06-16T07:00:03.0000001-05:00"},
      {"IST-5:30", 1781611204, 10000000, "2026-06-16T17:30:04.01+05:30"},
  };
  for (const Case& c : cases) {
    Use(c.tz);
    EXPECT_EQ(FormatRecordTime(core::Time::FromUnix(c.secs, c.nanos)), c.want) << c.tz;
  }
}

TEST(LoggerDeathTest, FatalWritesRecordAndExitsWithOne) {
  Logger l = Logger::New(Level::kInfo, std::make_shared<StderrWriter>());
  // The statement runs in a child process. Fatal writes before it exits, so the pattern finds the
  // whole record, with bound "k" ahead of "code".
  EXPECT_EXIT(l.WithField("k", "v").Fatal("停止", {{"code", 7}}), ::testing::ExitedWithCode(1),
              R"(\{"time":"[^"]+","level":"FATAL","msg":"停止","k":"v","code":7\})");
}

TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  auto out = std::make_shared<CaptureWriter>();
  Logger l = Logger::New(Level::kInfo, out);
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  {
    // Leaving the block joins the threads, so all 4000 records are in before the lines are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread binds its own number to a copy, yet all copies share one output and its
        // lock.
        Logger mine = l.WithField("thread", t);
        for (int i = 0; i < kEach; ++i) mine.Info("line", {{"i", i}, {"pad", std::string(200, 'x')}});
      });
    }
  }
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    core::Json rec = ParseLine(line);
    int t = rec["thread"];
    // Info returns only after its line is written, so one thread's numbers must rise by one from
    // 0, however the threads mix.
    EXPECT_EQ(rec["i"], next[static_cast<size_t>(t)]++);
  }
}

TEST(LoggerTest, MultiWriterPassesEachLineToEveryWriterInOrder) {
  auto first = std::make_shared<CaptureWriter>();
  auto second = std::make_shared<CaptureWriter>();
  // The null entry is skipped, and the writer after it still gets its lines.
  Logger l = Logger::New(Level::kInfo, MultiWriter({first, nullptr, second}));
  l.Info("a");
  l.Info("b");
  ASSERT_EQ(first->Lines().size(), 2u);
  // Even the times agree, since each record is formatted once and the same text goes to both.
  EXPECT_EQ(first->Lines(), second->Lines());
}

TEST(TraceIDTest, GenerateAndCarryInContext) {
  static const std::regex hex32("^[0-9a-f]{32}$");
  std::string a = GenerateTraceID();
  std::string b = GenerateTraceID();
  EXPECT_TRUE(std::regex_match(a, hex32)) << a;
  EXPECT_TRUE(std::regex_match(b, hex32)) << b;
  EXPECT_NE(a, b);

  core::Context bg = core::Context::Background();
  EXPECT_EQ(TraceIDFromContext(bg), "");
  core::Context ctx = ContextWithTraceID(bg, a);
  EXPECT_EQ(TraceIDFromContext(ctx), a);
  // Other values on top keep it reachable; a text stored by someone else
  // under a look-alike key is not taken for it.
  core::Context more = ctx.WithValue<std::string>("talveron.log.trace_id", "forged").WithValue<int>("x", 1);
  EXPECT_EQ(TraceIDFromContext(ContextWithTraceID(bg, "t2").WithValue<int>("y", 2)), "t2");
  // The lookup asks for the logger's own value type, which a plain string under the same key does
  // not match. Whether the earlier identifier or an empty text comes back is left open.
  EXPECT_NE(TraceIDFromContext(more), "forged");
}

}  // namespace
}  // namespace talveron::log
