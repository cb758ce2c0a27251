// The pieces of a purpose run that need no agent: the summary read from an
// unfinished answer, the run event of a status, and the reading of a
// kernel event stream.
#include <gtest/gtest.h>

#include <vector>

#include "internal/agent/runner/event_stream.h"
#include "internal/agent/runtime/run_loop.h"
#include "internal/agent/tasks/partial_summary.h"
#include "internal/agent/tasks/purpose_stream.h"
#include "internal/agent/tasks/run_driver.h"
#include "internal/event/bus.h"
#include "pkg/core/clock.h"

namespace talveron::agent::tasks {
namespace {

TEST(PartialPurposeSummaryTest, ReadsTheSummaryAsFarAsItHasArrived) {
  struct Case {
    const char* name;
    std::string text;
    std::string summary;
  } cases[] = {
      {"not an object", R"(好的 {"summary":"a"})", ""},
      {"a list", R"(["summary"])", ""},
      {"key not yet there", R"({"subtasks":[)", ""},
      {"key still open", R"({"summ)", ""},
      {"colon missing", R"({"summary")", ""},
      {"value not a string", R"({"summary":12})", ""},
      {"value not started", R"({"summary": )", ""},
      {"open string", R"(  {"summary": "先抓取)", "先抓取"},
      {"closed string", R"({"summary":"完成","subtasks":[{"kind":)", "完成"},
      {"escaped quote", R"({"summary":"说\"好\"")", "说\"好\""},
      {"after complete values", R"({"n":1.5,"ok":true,"o":{"s":"}"},"l":[1,[2]],"summary":"b)", "b"},
      {"value before still open", R"({"o":{"s":1},"l":[1,)", ""},
      {"number before not yet ended", R"({"n":12)", ""},
      {"cut after a backslash", R"({"summary":"行\)", "行"},
      {"cut inside a unicode escape", R"({"summary":"甲\u4e)", "甲"},
      {"unicode escape complete", R"({"summary":"\u4e59)", "乙"},
      {"cut inside a surrogate pair", R"({"summary":"x\ud83d\ude)", "x"},
      {"cut inside a UTF-8 character", std::string(R"({"summary":"ab)") + "\xe4\xb8", "ab"},
      {"nested summary does not count", R"({"plan":{"summary":"内"},"summary":"外")", "外"},
      {"empty summary", R"({"summary":"")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PartialPurposeSummary(c.text), c.summary);
  }
}

TEST(MapRunEventTypeTest, OnlyCompletedAndCancelledHaveTheirOwnEvent) {
  EXPECT_EQ(MapRunEventType("completed"), "run.completed");
  EXPECT_EQ(MapRunEventType("cancelled"), "run.cancelled");
  EXPECT_EQ(MapRunEventType("failed"), "run.failed");
  EXPECT_EQ(MapRunEventType("waiting_input"), "run.failed");
}

runner::Event Ev(runner::EventKind kind, std::string text = "", std::string tool_name = "") {
  runner::Event event;
  event.kind = kind;
  event.text = std::move(text);
  event.tool_name = std::move(tool_name);
  return event;
}

runner::Event Text(std::string text) { return Ev(runner::EventKind::kTextDelta, std::move(text)); }

TEST(ConsumePurposeStreamTest, ReadsToTheTerminalEvent) {
  runner::Event failed_tool =
      Ev(runner::EventKind::kToolResult, R"({"error":{"code":"BUSY","message":"忙"}})", "robot.run");
  runner::Event ok_tool = Ev(runner::EventKind::kToolResult, R"({"ok":true})", "robot.get");
  runner::Event done = Ev(runner::EventKind::kDone);
  runner::Event error = Ev(runner::EventKind::kError);
  error.err = core::Error::New("模型失败");
  runner::Event interrupted = Ev(runner::EventKind::kInterrupted);
  struct Case {
    const char* name;
    std::vector<runner::Event> events;
    std::string text;  // or the error
    bool tool_failure;
  } cases[] = {
      {"done, text trimmed", {Text("  你"), Text("好 \n"), done}, "你好", false},
      {"last tool failure kept", {failed_tool, ok_tool, Text("x"), done}, "x", true},
      {"error event", {Text("x"), error}, "模型失败", false},
      {"closed before a terminal event", {Text("半")}, "Agent 事件流在终态前关闭", false},
      {"approval stop without a waiter", {interrupted}, std::string(runtime::kNoApprovalService), false},
  };
  event::Bus bus{log::Logger::New(log::Level::kError), core::SystemClock()};
  runtime::RunEventPublisher publisher(bus, nullptr, core::SystemClock());
  runtime::SessionRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = runner::EventStream::Start(core::Context::Background(), "",
                                             [events = c.events](runner::EventQueue& queue, const core::Context&) {
                                               for (const auto& e : events) queue.Put(e);
                                             });
    store::RunSession run;
    run.id = "run-1";
    auto result = ConsumePurposeStream(core::Context::Background(), publisher, nullptr, rt, run, std::move(stream));
    EXPECT_EQ(result ? result->text : result.error().Message(), c.text);
    if (result) {
      EXPECT_EQ(result->tool_failure.has_value(), c.tool_failure);
    }
  }
}

}  // namespace
}  // namespace talveron::agent::tasks
