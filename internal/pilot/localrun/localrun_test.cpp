/*
 * Pins down the exact text the local run accepts and prints. The first two tests cover input: how
 * a skill reference is cut into name and version, and which JSON read from standard input counts
 * as an object. The other two cover output: the event and log lines written while a skill runs,
 * and the result document printed for a finished execution. Messages and output are compared as
 * whole strings, so a change of wording, key order or escaping fails here.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pilot/localrun/command.h"
#include "internal/pilot/localrun/event_writer.h"
#include "pkg/core/clock_testing.h"
#include "pkg/core/json.h"

namespace talveron::pilot::localrun {
namespace {

using core::Json;

TEST(SplitSkillReference, SplitsAtTheLastAt) {
  struct Case {
    const char* text;
    const char* name;  // nullptr: refused
    const char* version;
  };
  const std::vector<Case> cases = {
      {"grasp-object@0.2.0", "grasp-object", "0.2.0"},
      {"  pick@1 \n", "pick", "1"},
      {"org@pick@2.0", "org@pick", "2.0"},
      {"pick", nullptr, nullptr},
      {"@1.0", nullptr, nullptr},
      {"pick@", nullptr, nullptr},
      {"pick@  ", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = SplitSkillReference(c.text);
    if (c.name == nullptr) {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().Message(), "--skill 必须使用 name@version，例如 grasp-object@0.2.0");
      continue;
    }
    ASSERT_TRUE(split) << split.error().Message();
    EXPECT_EQ(split->first, c.name);
    EXPECT_EQ(split->second, c.version);
  }
}

TEST(ReadJSONObject, StandardInputIsAnObjectOfAtMostFourMiB) {
  struct Case {
    std::string input;
    const char* error;  // nullptr: accepted
  };
  // The wrapper {"pad":" is 8 bytes and the closing "} is 2, so a filler of kMaxStdinBytes - 10
  // lands exactly on the limit.
  const std::string big_object = R"({"pad":")" + std::string(kMaxStdinBytes - 10, 'x') + R"("})";
  ASSERT_EQ(big_object.size(), kMaxStdinBytes);
  // A null gets a message of its own, while arrays and strings are named by kind. The last case
  // adds one space to the largest accepted object: still valid JSON, but one byte over the limit.
  const std::vector<Case> cases = {
      {R"({"target": "cup"})", nullptr},
      {big_object, nullptr},
      {"null", "输入必须是 JSON object"},
      {"[1, 2]", "解析 JSON 失败: 输入是 JSON array，不是 object"},
      {R"("text")", "解析 JSON 失败: 输入是 JSON string，不是 object"},
      {big_object + " ", "输入超过 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    std::istringstream in(c.input);
    auto read = ReadJSONObject("-", in);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_TRUE(read->is_object());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.error);
    }
  }
  // Only the prefix is checked for malformed text, because the rest of the message is the parser's
  // own wording.
  std::istringstream broken("{");
  auto read = ReadJSONObject("-", broken);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("解析 JSON 失败: ")) << read.error().Message();
}

TEST(LocalSkillEventWriter, WritesSortedEscapedLines) {
  std::ostringstream out;
  core::FakeClock clock;
  LocalSkillEventWriter writer(&out, clock);
  records::SkillExecution execution;
  execution.id = "ex1";
  execution.skill_name = "pick";
  execution.status = "running";
  writer.Report(execution, "skill.started", Json{{"z", "<a & b>"}, {"a", 1}});
  writer.Report(execution, "worker.restarted", Json());
  writer.Log(execution, "warn", "Robot Skill Worker stderr", Json{{"line", "x>y"}});
  EXPECT_EQ(out.str(),
            R"({"event":"skill.started","execution_id":"ex1","fields":{"a":1,"z":"\u003ca \u0026 b\u003e"},)"
            R"("kind":"event","skill":"pick","status":"running","time":"2026-01-01T00:00:00Z"})"
            "\n"
            R"({"event":"worker.restarted","execution_id":"ex1","fields":null,"kind":"event","skill":"pick",)"
            R"("status":"running","time":"2026-01-01T00:00:00Z"})"
            "\n"
            R"({"execution_id":"ex1","fields":{"line":"x\u003ey"},"kind":"log","level":"warn",)"
            R"("message":"Robot Skill Worker stderr","skill":"pick","time":"2026-01-01T00:00:00Z"})"
            "\n");

  // No output: every line is dropped.
  LocalSkillEventWriter silent(nullptr, clock);
  // Nothing can be compared without a stream; the test passes if the call returns without touching
  // the null pointer.
  silent.Report(execution, "skill.started", Json::object());
}

TEST(LocalSkillResultDocument, SortedIndentedWithAFinalLineFeed) {
  records::SkillExecution execution;
  execution.id = "ex1";
  execution.robot_id = "r1";
  execution.skill_name = "pick";
  execution.skill_version = "1.0.0";
  execution.status = "stopped";
  execution.stop_outcome = Json{{"safe", true}};
  // The input is filled in only to prove that it stays out of the document.
  execution.input = Json{{"not", "shown"}};
  // Half a second past 1780000000 prints as "40.5Z" with no trailing zeros; the whole second set
  // below prints no fraction.
  execution.created_at = core::Time::FromUnixNano(1'780'000'000'500'000'000);
  execution.updated_at = core::Time::FromUnix(1'780'000'001);
  EXPECT_EQ(LocalSkillResultDocument(execution), R"({
  "created_at": "2026-05-28T20:26:40.5Z",
  "error": null,
  "execution_id": "ex1",
  "result": null,
  "robot_id": "r1",
  "skill_name": "pick",
  "skill_version": "1.0.0",
  "status": "stopped",
  "stop_outcome": {
    "safe": true
  },
  "updated_at": "2026-05-28T20:26:41Z"
}
)");
}

}  // namespace
}  // namespace talveron::pilot::localrun
