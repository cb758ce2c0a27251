/*
 * Checks the stop report on real files in a temporary folder: the exact text and modes written,
 * the replacement of an earlier report, and which texts are accepted when read back. SafeReport
 * supplies the accepted baseline that the writing tests store or alter. The acceptance test writes
 * raw JSON instead, because the record type cannot express wrong types, missing keys or broken
 * text.
 */
#include "pkg/robotinstance/pilot_stop_report.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/robotinstance/robotinstance_testing.h"

namespace talveron::robotinstance {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

unsigned Mode(const fs::path& path) {
  struct stat info{};
  // A failed stat gives 0, which matches none of the expected modes, so a missing file fails the
  // comparison.
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky, so an
  // unexpected special bit also shows up.
  return info.st_mode & 07777;
}

PilotStopReport SafeReport() {
  PilotStopReport report;
  report.safe = true;
  report.hold_confirmed = true;
  report.reason = std::string(kPilotStopSafeReason);
  // The half second shows that fractions of a second survive writing and reading.
  report.finished_at = *core::Time::ParseRFC3339("2026-03-01T08:00:00.5Z");
  return report;
}

TEST(PilotStopReportTest, WrittenWithEveryKeyInOrderAndReadBack) {
  TempDir dir;
  const std::string path = PilotStopReportPath(dir.At("D"));
  EXPECT_EQ(path, dir.At("D/pilot/stop-result.json"));
  ASSERT_TRUE(WritePilotStopReport(path, SafeReport()));
  // Compared as whole text to pin key order, indentation and the final line break. execution_id is
  // empty and therefore absent, while the unset active_invocations appears as [].
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"safe\": true,\n"
            "  \"hold_confirmed\": true,\n"
            "  \"active_invocations\": [],\n"
            "  \"reason\": \"Robot 已进入 hold，或已确认没有活动物理动作\",\n"
            "  \"finished_at\": \"2026-03-01T08:00:00.5Z\"\n"
            "}\n");
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(Mode(dir.Path() / "D" / "pilot"), 0750u);
  // The instance folder did not exist either, so it too is created with the report's folder mode.
  EXPECT_EQ(Mode(dir.Path() / "D"), 0750u);

  // A second report replaces the first whole; nothing is left beside it.
  PilotStopReport busy = SafeReport();
  busy.execution_id = "exec-1";
  // The repeated id checks that the list is kept as given, with duplicates neither merged nor
  // dropped.
  busy.active_invocations = std::vector<std::string>{"inv-1", "inv-1"};
  ASSERT_TRUE(WritePilotStopReport(path, busy));
  auto read = ReadPilotStopReport(path);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->execution_id, "exec-1");
  EXPECT_EQ(read->active_invocations, (std::vector<std::string>{"inv-1", "inv-1"}));
  EXPECT_EQ(read->reason, kPilotStopSafeReason);
  EXPECT_EQ(read->finished_at, busy.finished_at);
  std::vector<std::string> entries;
  // A temporary file left behind by the atomic replacement would show up as a second entry.
  for (const auto& entry : fs::directory_iterator(dir.Path() / "D" / "pilot")) {
    entries.push_back(entry.path().filename());
  }
  EXPECT_THAT(entries, ::testing::ElementsAre("stop-result.json"));
}

TEST(PilotStopReportTest, ABlankPathWritesNothing) {
  TempDir dir;
  for (const char* blank : {"", "  \t"}) {
    EXPECT_TRUE(WritePilotStopReport(blank, SafeReport()));
  }
  EXPECT_TRUE(fs::is_empty(dir.Path()));
}

TEST(PilotStopReportTest, OnlyAReportThatProvesTheHoldIsAccepted) {
  const std::string hold_unconfirmed(kPilotHoldUnconfirmed);
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" when accepted; otherwise the start of the error
  };
  const std::string finished = "\"finished_at\": \"2026-03-01T08:00:00Z\"";
  // The first case also carries an unknown key, which must be ignored. A null flag and a zero time
  // decode without error and fail only at the verdict check, whereas wrong types fail while
  // decoding. In the last case the reason alone is 1024 * 1024 = 1048576 characters, exactly the
  // limit, so the surrounding keys push the text over it.
  const std::vector<Case> cases = {
      {"safe", "{\"safe\": true, \"hold_confirmed\": true, " + finished + ", \"extra\": 1}", ""},
      {"hold not confirmed", "{\"safe\": true, \"hold_confirmed\": false, " + finished + "}", hold_unconfirmed},
      {"not safe", "{\"safe\": false, \"hold_confirmed\": true, " + finished + "}", hold_unconfirmed},
      {"no hold key", "{\"safe\": true, " + finished + "}", hold_unconfirmed},
      {"null safe", "{\"safe\": null, \"hold_confirmed\": true, " + finished + "}", hold_unconfirmed},
      {"no finished_at", "{\"safe\": true, \"hold_confirmed\": true}", hold_unconfirmed},
      {"zero finished_at", "{\"safe\": true, \"hold_confirmed\": true, \"finished_at\": \"0001-01-01T00:00:00Z\"}",
       hold_unconfirmed},
      {"safe as text", "{\"safe\": \"true\", \"hold_confirmed\": true, " + finished + "}",
       "解析 Pilot 停止证据: PilotStopReport.safe: "},
      {"hold as number", "{\"safe\": true, \"hold_confirmed\": 1, " + finished + "}",
       "解析 Pilot 停止证据: PilotStopReport.hold_confirmed: "},
      {"bad time", "{\"safe\": true, \"hold_confirmed\": true, \"finished_at\": \"yesterday\"}",
       "解析 Pilot 停止证据: "},
      {"not an object", "[true]", "解析 Pilot 停止证据: 内容不是 JSON 对象"},
      {"not JSON", "{\"safe\": tru", "解析 Pilot 停止证据: "},
      {"over 1 MiB",
       "{\"safe\": true, \"hold_confirmed\": true, " + finished + ", \"reason\": \"" + std::string(1024 * 1024, 'x') +
           "\"}",
       "解析 Pilot 停止证据: 停止证据超过 1048576 字节"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir.Path() / "report.json", c.text);
    auto report = ReadPilotStopReport(dir.At("report.json"));
    if (c.error.empty()) {
      ASSERT_TRUE(report) << report.error().Message();
      EXPECT_TRUE(report->safe && report->hold_confirmed);
      // The accepted text has no active_invocations key, and reading must leave that unset instead
      // of turning it into an empty list.
      EXPECT_FALSE(report->active_invocations.has_value());
      continue;
    }
    ASSERT_FALSE(report);
    // The refusal message is fixed and compared whole; decoding errors are compared by prefix,
    // which leaves the parser's own wording free to change.
    if (c.error == hold_unconfirmed) {
      EXPECT_EQ(report.error().Message(), c.error);
    } else {
      EXPECT_THAT(report.error().Message(), StartsWith(c.error));
    }
  }

  // A missing file must keep its plain read error, without the decoding prefix, so it can be told
  // apart from a malformed report.
  auto missing = ReadPilotStopReport(dir.At("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.At("none.json") + ": No such file or directory");
}

}  // namespace
}  // namespace talveron::robotinstance
