/*
 * Pins down the JSON text in which an instance's state and its rendered bundle are kept under the
 * run directory, and the two status predicates. States and bundles are built in memory, encoded
 * and compared with exact text or fragments, then decoded again, either directly or through files
 * in a temporary directory. The expected strings fix key order, indentation, time format and the
 * closing newline, so changing one of these in the encoder breaks the tests. Failures are checked
 * by their message texts, which makes those texts part of the tested behaviour.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/json.h"
#include "pkg/robotinstance/robotinstance_testing.h"
#include "pkg/robotinstance/state.h"

namespace talveron::robotinstance {
namespace {

using ::testing::StartsWith;

// Times left unset are still written, as the first day of year 1, while unset process fields such
// as the pids and ability ids leave no key at all. The exact comparison would also catch an added
// key or a lost final newline.
TEST(StateTest, ARenderedStateWritesZeroTimesAndNoProcessKeys) {
  State state;
  state.instance_name = "inst-1";
  state.robot_id = "arm-1";
  state.status = std::string(kStatusRendered);
  state.revision = 1;
  state.updated_at = *core::Time::ParseRFC3339("2026-03-01T08:00:00.25Z");
  EXPECT_EQ(EncodeState(state),
            "{\n"
            "  \"instance_name\": \"inst-1\",\n"
            "  \"robot_id\": \"arm-1\",\n"
            "  \"status\": \"rendered\",\n"
            "  \"revision\": 1,\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"updated_at\": \"2026-03-01T08:00:00.25Z\",\n"
            "  \"stopped_at\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");
}

TEST(StateTest, AFullStateReadsBackAsWritten) {
  State state;
  state.instance_name = "<inst & 1>";
  state.robot_id = "arm-1";
  state.status = std::string(kStatusInterrupted);
  state.revision = 7;
  state.supervisor_identity = "0000000000abcdef";
  state.ability_framework_pid = 4242;
  state.pilot_pid = 4243;
  state.ability_instance_ids = {"ai-1", "ai-2"};
  state.started_at = *core::Time::ParseRFC3339("2026-03-01T08:00:00.123456789Z");
  state.updated_at = *core::Time::ParseRFC3339("2026-03-01T08:05:00Z");
  state.error = "Pilot 未确认安全停止";
  StopEvidence evidence;
  evidence.reason = "pilot stop report missing";
  evidence.ability_stop_requested = 2;
  evidence.ability_stop_confirmed = 1;
  evidence.recorded_at = state.updated_at;
  state.stop_evidence = evidence;

  const std::string text = EncodeState(state);
  EXPECT_THAT(text, ::testing::HasSubstr("\"instance_name\": \"\\u003cinst \\u0026 1\\u003e\""));
  // No list was recorded, so the key is written as null. The empty list set further down must give
  // [] instead, which keeps the two cases apart in the file.
  EXPECT_THAT(text, ::testing::HasSubstr("\"active_invocations\": null"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("supervisor_pid")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("execution_id")));
  auto back = DecodeState(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Encoding the decoded state again compares the written fields in one step: a field lost while
  // decoding would be missing from the second text.
  EXPECT_EQ(EncodeState(*back), text);
  ASSERT_TRUE(back->stop_evidence);
  EXPECT_FALSE(back->stop_evidence->active_invocations.has_value());

  state.stop_evidence->active_invocations = std::vector<std::string>{};
  EXPECT_THAT(EncodeState(state), ::testing::HasSubstr("\"active_invocations\": []"));

  // Keys are written in the record's order.
  const auto json = ToJson(state);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"instance_name", "robot_id", "status", "revision", "supervisor_identity",
                                            "ability_framework_pid", "pilot_pid", "ability_instance_ids", "started_at",
                                            "updated_at", "stopped_at", "error", "stop_evidence"}));
}

// Messages are matched by prefix, because the first case goes on with the JSON parser's own
// detail. A null is refused like a list although it is valid JSON, and 1.5 is refused rather than
// cut to 1.
TEST(StateTest, DecodingRefusesWhatIsNotAStateObject) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"not JSON", "status: running", "解析实例状态失败: 解析 JSON 失败: "},
      {"a list", "[1, 2]", "解析实例状态失败: 内容不是 JSON 对象"},
      {"null", "null", "解析实例状态失败: 内容不是 JSON 对象"},
      {"revision as text", R"({"status": "running", "revision": "3"})", "解析实例状态失败: State.revision"},
      {"fractional revision", R"({"status": "running", "revision": 1.5})", "解析实例状态失败: State.revision"},
      {"pid as text", R"({"supervisor_pid": "12"})", "解析实例状态失败: State.supervisor_pid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeState(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(c.want));
  }
  // A key that the state does not know is skipped, so a file with additional keys still loads.
  auto extra = DecodeState(R"({"status": "running", "revision": 3, "colour": "red"})");
  ASSERT_TRUE(extra) << extra.error().Message();
  EXPECT_EQ(extra->status, "running");
  EXPECT_EQ(extra->revision, 3);
}

TEST(StateTest, ReadStateReturnsReadFailuresUnchanged) {
  TempDir dir;
  // ReadState takes the instance directory and adds run/state.json itself. The error keeps the
  // plain system text, without the prefix that decoding errors carry.
  auto missing = ReadState(dir.At("inst"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.At("inst/run/state.json") + ": No such file or directory");

  State state;
  state.status = std::string(kStatusRunning);
  state.supervisor_pid = 99;
  WriteStateFile(dir.Path() / "inst", state);
  auto read = ReadState(dir.At("inst"));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->supervisor_pid, 99);
}

TEST(RenderedBundleTest, WritesItsFourKeysInOrderAndReadsThemBack) {
  RenderedBundle bundle{"arm", "/opt/bundles/arm", "1.0.0", *core::Time::ParseRFC3339("2026-03-01T08:00:00.5Z")};
  const std::string text = EncodeRenderedBundle(bundle);
  EXPECT_EQ(text,
            "{\n"
            "  \"bundle_name\": \"arm\",\n"
            "  \"bundle_root\": \"/opt/bundles/arm\",\n"
            "  \"bundle_version\": \"1.0.0\",\n"
            "  \"rendered_at\": \"2026-03-01T08:00:00.5Z\"\n"
            "}\n");
  TempDir dir;
  WriteFile(dir.Path() / "inst" / "run" / "bundle.json", text);
  auto back = ReadRenderedBundle(dir.At("inst"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->bundle_root, "/opt/bundles/arm");
  EXPECT_EQ(back->rendered_at, bundle.rendered_at);

  // Valid JSON of the wrong kind must fail too, and the message names the file relative to the
  // instance directory.
  WriteFile(dir.Path() / "inst" / "run" / "bundle.json", "[]");
  auto bad = ReadRenderedBundle(dir.At("inst"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "解析 run/bundle.json 失败: 内容不是 JSON 对象");
}

// The rendered status is in neither group, so "not final" cannot stand in for "supervised".
TEST(StatusTest, TellsFinalAndSupervisedStatuses) {
  for (auto s : {kStatusStopped, kStatusFailed, kStatusInterrupted}) EXPECT_TRUE(IsFinalStatus(s)) << s;
  for (auto s : {kStatusRendered, kStatusStarting, kStatusRunning, kStatusStopping})
    EXPECT_FALSE(IsFinalStatus(s)) << s;
  for (auto s : {kStatusStarting, kStatusRunning, kStatusStopping}) EXPECT_TRUE(IsSupervisedStatus(s)) << s;
  for (auto s : {kStatusRendered, kStatusStopped, kStatusFailed, kStatusInterrupted}) {
    EXPECT_FALSE(IsSupervisedStatus(s)) << s;
  }
}

}  // namespace
}  // namespace talveron::robotinstance
