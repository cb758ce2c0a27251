/*
 * Checks ReadTaskOutcome on text alone, without a run or a store. Accepted answers must keep their
 * summary and evidence unchanged; each broken one must give the right message and the right kind
 * of error.
 */
#include "internal/agent/tasks/task_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/errors.h"
#include "pkg/core/json.h"

namespace talveron::agent::tasks {
namespace {

using ::testing::StartsWith;

TEST(TaskOutcomeTest, AcceptedOutcomeKeepsSummaryAsWrittenAndEvidence) {
  // White space around the object is allowed, and the spaces inside the summary must survive.
  auto outcome =
      ReadTaskOutcome("\n  {\"kind\":\"result\",\"summary\":\" 已完成 \",\"evidence\":[{\"file\":\"a.txt\"}]}  \n");
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(outcome->summary, " 已完成 ");
  EXPECT_EQ(core::Marshal(outcome->evidence), R"([{"file":"a.txt"}])");

  auto bare = ReadTaskOutcome(R"({"kind":"result","summary":"ok"})");
  ASSERT_TRUE(bare);
  // Evidence is optional and stays null when absent.
  EXPECT_TRUE(bare->evidence.is_null());
}

TEST(TaskOutcomeTest, BrokenContracts) {
  struct Case {
    const char* text;
    const char* message_start;
    bool invalid_state;
  };
  // The flag separates answers that parse but carry a wrong kind or no summary (true) from those
  // whose form is refused (false). A bare null belongs to the first group, as it reads as an
  // outcome without a kind.
  const Case cases[] = {
      {R"({"kind":"result","summary":"  \t "})", "Worker Task 结果缺少 summary: ", true},
      {R"({"kind":"result","evidence":{}})", "Worker Task 结果缺少 summary: ", true},
      {R"({"kind":"done","summary":"ok"})", "Worker Task 结果 kind 非法: ", true},
      {R"({"summary":"ok"})", "Worker Task 结果 kind 非法: ", true},
      {"null", "Worker Task 结果 kind 非法: ", true},
      {R"({"kind":"result","summary":"ok","note":"x"})", "Worker Task 结果必须是结构化 JSON: ", false},
      {R"({"kind":"result","summary":"ok"} 完成)", "Worker Task 结果必须是结构化 JSON: ", false},
      {R"({"kind":"result","summary":"ok"}{"kind":"result"})", "Worker Task 结果必须是结构化 JSON: JSON 后存在额外内容",
       false},
      {"```json\n{\"kind\":\"result\",\"summary\":\"ok\"}\n```", "Worker Task 结果必须是结构化 JSON: ", false},
      {R"({"kind":"result","summary":3})", "Worker Task 结果必须是结构化 JSON: ", false},
      {R"(["result"])", "Worker Task 结果必须是结构化 JSON: ", false},
      {"", "Worker Task 结果必须是结构化 JSON: ", false},
  };
  for (const auto& c : cases) {
    auto outcome = ReadTaskOutcome(c.text);
    ASSERT_FALSE(outcome) << c.text;
    EXPECT_THAT(outcome.error().Message(), StartsWith(c.message_start)) << c.text;
    // Compared in both directions, so an error of form that wrapped ErrInvalidState would fail as
    // well.
    EXPECT_EQ(core::Is(outcome.error(), store::ErrInvalidState), c.invalid_state) << c.text;
  }
}

}  // namespace
}  // namespace talveron::agent::tasks
