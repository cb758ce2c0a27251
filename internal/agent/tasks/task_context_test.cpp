// A task's own context: its stored messages, and where a summary made
// during a run is saved.
#include <gtest/gtest.h>

#include "internal/agent/runner/context_summary.h"
#include "internal/agent/tasks/task_context.h"
#include "internal/agent/tasks/tasks_testing.h"
#include "internal/store/contexts.h"

namespace talveron::agent::tasks {
namespace {

// The steps build on each other: the prompt is stored first because its id serves as the summary's
// coverage, and the history check at the end relies on the summary saved by the second case.
TEST(TaskContextTest, ASummaryIsSavedAfterTheRevisionTheRunStartedFrom) {
  TaskRunsFixture f;
  TaskContext& context = f.runs->Context();
  auto execution = f.Execution("task-dev", f.NewQueuedRun());

  auto prompt = context.AppendTaskMessage("developer-1", kernel::UserMessage("第一轮"), execution);
  ASSERT_TRUE(prompt) << prompt.error().Message();
  // Reads back through a separate Contexts object over the same store, so the check sees what was
  // really stored. The empty id lists from the start.
  auto stored = store::Contexts(*f.st).ListContextMessagesAfter("task:task-dev", "", 0);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].id, *prompt);
  EXPECT_EQ((*stored)[0].run_id, execution.run.id);
  EXPECT_EQ((*stored)[0].agent_id, "developer-1");
  EXPECT_EQ((*stored)[0].conversation_id, f.conversation.id);

  // The order matters, since both cases share one store: once the second has saved its summary, a
  // case expecting revision 0 would fail.
  struct Case {
    const char* name;
    bool saved_before;
    int64_t expected_revision;
  } cases[] = {{"no summary yet", false, 0}, {"one saved", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.saved_before) {
      store::ContextSummary summary;
      summary.context_id = "task:task-dev";
      summary.project_id = f.project.id;
      summary.conversation_id = f.conversation.id;
      summary.task_id = "task-dev";
      summary.summary = "摘要";
      summary.covered_through_message_id = *prompt;
      // The 0 says that no earlier revision is expected, as this is the first save; the stored
      // summary then has revision 1, which the case expects below.
      ASSERT_TRUE(store::Contexts(*f.st).SaveContextSummary(summary, 0));
    }
    // The execution is the same in both cases, so a changed revision can only come from a new look
    // at the store.
    auto ctx = context.WithTaskSummaryPersistence(core::Context::Background(), *prompt, execution);
    ASSERT_TRUE(ctx) << ctx.error().Message();
    auto persistence = runner::SummaryPersistenceOf(*ctx);
    ASSERT_TRUE(persistence);
    EXPECT_EQ(persistence->context_id, "task:task-dev");
    EXPECT_EQ(persistence->project_id, f.project.id);
    EXPECT_EQ(persistence->session_id, f.conversation.id);
    EXPECT_EQ(persistence->task_id, "task-dev");
    EXPECT_EQ(persistence->covered_through_message_id, *prompt);
    EXPECT_EQ(persistence->expected_revision, c.expected_revision);
  }

  // Everything the summary covers is left out of the history; an empty
  // memory gives no message.
  auto later = context.AppendTaskMessage("developer-1", kernel::AssistantMessage("之后"), execution);
  ASSERT_TRUE(later);
  auto history = context.LoadTaskContext(execution);
  ASSERT_TRUE(history) << history.error().Message();
  // Two messages remain: the summary as a system message and the later answer. The prompt is
  // covered by the summary, so it is gone.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].role, kernel::kRoleSystem);
  // Only the tail is compared, so the heading can be reworded as long as a blank line still stands
  // before the summary text.
  EXPECT_TRUE((*history)[0].content.ends_with("\n\n摘要"));
  EXPECT_EQ((*history)[1].content, "之后");
  auto prelude = context.LoadTaskContextPrelude(execution);
  ASSERT_TRUE(prelude);
  // The prelude has to report the coverage along with its messages, as LoadTaskContext lists the
  // stored messages from that id on.
  EXPECT_EQ(prelude->covered_through_message_id, *prompt);
}

}  // namespace
}  // namespace talveron::agent::tasks
