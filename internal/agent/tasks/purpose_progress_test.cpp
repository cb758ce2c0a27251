// The pieces of a purpose run that need no agent: the summary read from an
// unfinished answer, the run event of a status, and the reading of a
// kernel event stream.
#include <gtest/gtest.h>

#include <future>
#include <string>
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
  // The trace puts the case name in a failure message, because EXPECT_EQ goes on to the next case
  // and the compared strings alone would not tell which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PartialPurposeSummary(c.text), c.summary);
  }
}

// Any status without a mapping of its own is expected to fall to run.failed. waiting_input stands
// for that fallback here, so a new mapping for it has to change this test too.
TEST(MapRunEventTypeTest, OnlyCompletedAndCancelledHaveTheirOwnEvent) {
  EXPECT_EQ(MapRunEventType("completed"), "run.completed");
  EXPECT_EQ(MapRunEventType("cancelled"), "run.cancelled");
  EXPECT_EQ(MapRunEventType("failed"), "run.failed");
  EXPECT_EQ(MapRunEventType("waiting_input"), "run.failed");
}

// The defaults let a terminal event be built from its kind alone. The err and interrupts members
// keep their default values, so a test that needs them sets them afterwards.
runner::Event Ev(runner::EventKind kind, std::string text = "", std::string tool_name = "") {
  runner::Event event;
  event.kind = kind;
  event.text = std::move(text);
  event.tool_name = std::move(tool_name);
  return event;
}

runner::Event Text(std::string text) { return Ev(runner::EventKind::kTextDelta, std::move(text)); }

// Reads the stream as a run that is handed its events does: an approval
// stop ends the reading with the text of a run without a waiter.
core::Result<PurposeStreamResult> ReadHandedOn(const runtime::RunEventPublisher& publisher,
                                               const runtime::SessionRuntime& rt, const store::RunSession& run,
                                               runner::EventStream stream) {
  // Named rather than passed as a temporary, because the reader stores a reference to its context
  // and uses it for each event it takes.
  const core::Context ctx = core::Context::Background();
  PurposeEventReader reader(ctx, publisher, rt, run);
  // The callbacks capture the reader, the promise and the counter by reference, so this function
  // must not return before the end callback has run. The wait on the future ensures that,
  // whichever thread the callbacks run on.
  std::promise<void> ended;
  int ends = 0;
  std::move(stream).Drain([&reader](runner::Event event) { reader.Take(event); },
                          [&] {
                            // Counted before the promise is set, since setting it releases the
                            // waiting function, which then reads the count. A second call would
                            // also make set_value throw, as a promise can be satisfied once.
                            ++ends;
                            ended.set_value();
                          });
  ended.get_future().wait();
  EXPECT_EQ(ends, 1);
  // The stop has to be asked for before the outcome: with interrupts pending and no done or error
  // event, Outcome would report a stream closed early instead.
  if (reader.TakeInterrupts()) return core::Fail(std::string(runtime::kNoApprovalService));
  return reader.Outcome();
}

TEST(ConsumePurposeStreamTest, ReadsToTheTerminalEvent) {
  // A result with an error object counts as a failed tool. The table puts a successful result
  // after it, which shows that a later success does not clear the remembered failure.
  runner::Event failed_tool =
      Ev(runner::EventKind::kToolResult, R"({"error":{"code":"BUSY","message":"忙"}})", "robot.run");
  runner::Event ok_tool = Ev(runner::EventKind::kToolResult, R"({"ok":true})", "robot.get");
  runner::Event done = Ev(runner::EventKind::kDone);
  runner::Event error = Ev(runner::EventKind::kError);
  // The reader passes this error on as the outcome. An error event without err would give the
  // closed-early message instead.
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
  // A stream is used up by reading, and each case is read twice, so every call starts a new one
  // that owns its copy of the events.
  const auto start = [](std::vector<runner::Event> events) {
    return runner::EventStream::Start(core::Context::Background(), "",
                                      [events = std::move(events)](runner::EventQueue& queue, const core::Context&) {
                                        for (const auto& e : events) queue.Put(e);
                                      });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case because ConsumePurposeStream takes the record by non-const
    // reference and may replace it.
    store::RunSession run;
    run.id = "run-1";
    auto result = ConsumePurposeStream(core::Context::Background(), publisher, nullptr, rt, run, start(c.events));
    // One expected string serves both results. In the first case the pieces join to "  你好 \n" and
    // are trimmed after joining, which leaves 你好.
    EXPECT_EQ(result ? result->text : result.error().Message(), c.text);
    if (result) {
      // The tool failure exists on a successful result alone, so it is compared only when there is
      // one.
      EXPECT_EQ(result->tool_failure.has_value(), c.tool_failure);
    }

    // The same events handed on by the stream to a reader.
    auto handed_on = ReadHandedOn(publisher, rt, run, start(c.events));
    EXPECT_EQ(handed_on ? handed_on->text : handed_on.error().Message(), c.text);
    if (handed_on) {
      EXPECT_EQ(handed_on->tool_failure.has_value(), c.tool_failure);
    }
  }
}

// More events than the queue holds reach the reader in order, whether the
// producer waits for room when the stream is handed on or not, and the end
// comes once, after the last.
TEST(ConsumePurposeStreamTest, AHandedOnStreamKeepsTheOrderBeyondItsCapacity) {
  event::Bus bus{log::Logger::New(log::Level::kError), core::SystemClock()};
  runtime::RunEventPublisher publisher(bus, nullptr, core::SystemClock());
  runtime::SessionRuntime rt;
  std::vector<runner::Event> events;
  std::string want;
  // Each piece is a different number with a comma, giving "0,1,2," and so on. A lost, repeated or
  // swapped event therefore changes the joined text.
  for (int i = 0; i < 100; ++i) {
    events.push_back(Text(std::to_string(i) + ","));
    want += std::to_string(i) + ",";
  }
  events.push_back(Ev(runner::EventKind::kDone));
  store::RunSession run;
  run.id = "run-1";
  auto stream = runner::EventStream::Start(core::Context::Background(), "",
                                           [events](runner::EventQueue& queue, const core::Context&) {
                                             // Each Put must report success even when the producer
                                             // runs ahead of the reader. A failed assertion
                                             // returns from this lambda alone, so the text
                                             // comparison below would then fail as well.
                                             for (const auto& e : events) ASSERT_TRUE(queue.Put(e));
                                           });
  auto result = ReadHandedOn(publisher, rt, run, std::move(stream));
  // Stops the test here on an error, since the next line reads the result's value.
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->text, want);
}

}  // namespace
}  // namespace talveron::agent::tasks
