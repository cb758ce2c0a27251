/*
 * Exercises the interaction records of the store: the checks made at creation, the reads, the
 * status changes and the queue of answered or cancelled records that still have to be handled. The
 * fixture seeds projects, conversations, a workflow, a task and a run with known ids and
 * revisions, and the tests name these rows to provoke each acceptance or refusal. A typical test
 * builds a record with New, stores it through Create, or calls CreateInteraction itself when a
 * refusal is expected, and reads it back with Get. Status changes are then checked by the fields
 * they set, by the record's revision and by the identity of the error for a refused call.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/interactions.h"
#include "internal/store/maps.h"
#include "internal/store/projects.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

// User "u1" with the active project A (conversation "cs-1", workflow
// "wf-1" at revision 2 with task "task-1" at revision 4, run "run-1" of
// that task) and the inactive project B (conversation "cs-b").
class InteractionsTest : public ::testing::Test {
 protected:
  // The order of the two projects matters: the first one of a user comes back active and the
  // second inactive, and the project checks below rely on exactly that. The rows that follow need
  // the generated project ids, so they come after both projects.
  void SetUp() override {
    auto a = Projects(*ts_).CreateProject("u1", "A");
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(a->is_active);
    project_ = a->id;
    auto b = Projects(*ts_).CreateProject("u1", "B");
    ASSERT_TRUE(b) << b.error().Message();
    ASSERT_FALSE(b->is_active);
    other_project_ = b->id;

    ChatSession c;
    c.id = "cs-1";
    c.user_id = "u1";
    c.project_id = project_;
    c.created_at = c.updated_at = kT0;
    ASSERT_TRUE(Conversations(*ts_).CreateChatSession(c));
    // Written straight into the table, so nothing that CreateChatSession does applies to this
    // conversation of the inactive project.
    sqltest::ExecSQL(
        ts_, "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES (?, 'u1', ?, ?, ?)",
        {"cs-b", other_project_, kT0, kT0});
    // Revision 2 differs from the conversation's 1 and the task's 4, so a test can tell which of
    // the three was compared with a source revision.
    sqltest::ExecSQL(
        ts_,
        "INSERT INTO workflows (id, project_id, conversation_id, goal, status, revision, created_at, updated_at) "
        "VALUES ('wf-1', ?, 'cs-1', 'goal', 'running', 2, ?, ?)",
        {project_, kT0, kT0});
    sqltest::ExecSQL(
        ts_,
        "INSERT INTO tasks (id, workflow_id, position, required_role, assigned_agent_id, goal, status, context_id, "
        "revision, created_at, updated_at) "
        "VALUES ('task-1', 'wf-1', 0, 'worker', 'agent-x', 'goal', 'paused', 'task:task-1', 4, ?, ?)",
        {kT0, kT0});
    // The run names the same conversation, workflow and task as the rows above. The ownership
    // cases change one of these references at a time.
    sqltest::ExecSQL(
        ts_,
        "INSERT INTO run_sessions (id, project_id, chat_session_id, workflow_id, task_id, kind, context_id, "
        "status, started_at, updated_at) VALUES ('run-1', ?, 'cs-1', 'wf-1', 'task-1', 'task_execution', "
        "'task:task-1', 'running', ?, ?)",
        {project_, kT0, kT0});
  }

  // The record names no project, run, workflow, task, map or source revision, so the checks on
  // those stay out of the way until a test fills in the field it is about.
  static Interaction New(std::string id, std::string session = "cs-1", core::Time created = kT0) {
    Interaction it;
    it.id = std::move(id);
    it.session_id = std::move(session);
    it.agent = "leader";
    it.type = "confirm";
    it.status = "pending";
    it.payload = R"({"q":"ok?"})";
    it.response_schema = "{}";
    it.created_at = created;
    return it;
  }

  // ASSERT_TRUE leaves only this helper, not the calling test: after a failed create the test is
  // marked as failed but runs on.
  void Create(const Interaction& it) {
    auto st = Interactions(*ts_).CreateInteraction(it);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Uses EXPECT_TRUE because the ASSERT macros need a void function. On a failed read it returns
  // an empty record, so the caller's comparisons fail instead of dereferencing an error.
  Interaction Get(const std::string& id) {
    auto it = Interactions(*ts_).GetInteraction(id);
    EXPECT_TRUE(it) << it.error().Message();
    return it ? *it : Interaction{};
  }

  // Keeps the order of the list, so comparing the result checks sorting as well as membership.
  static std::vector<std::string> IDs(const std::vector<Interaction>& list) {
    std::vector<std::string> out;
    for (const auto& it : list) out.push_back(it.id);
    return out;
  }

  // googletest builds a new fixture object for each test, so the store is opened anew and no test
  // sees the records of another.
  TestStore ts_ = OpenTestStore();
  std::string project_;
  std::string other_project_;
};

// ---- creating ----

TEST_F(InteractionsTest, CreateStoresTheRecordWithProjectAndRevision) {
  Interaction it = New("ia-1");
  it.run_id = "run-1";
  it.workflow_id = "wf-1";
  it.task_id = "task-1";
  it.ui_kind = "form";
  it.source_revision = 4;
  it.target_agent_id = "agent-x";
  it.checkpoint_id = "cp-1";
  // Compared for equality after the read, so a column that kept less precision than this value has
  // would make the test fail.
  it.expires_at = At(1797426000, 500000000);
  Create(it);

  Interaction got = Get("ia-1");
  // The record was created without a project id. It was filled in from the conversation cs-1.
  EXPECT_EQ(got.project_id, project_);
  EXPECT_EQ(got.session_id, "cs-1");
  // A new record starts at revision 1. The later tests expect 2 after a single status change.
  EXPECT_EQ(got.revision, 1);
  EXPECT_EQ(got.agent, "leader");
  EXPECT_EQ(got.type, "confirm");
  EXPECT_EQ(got.status, "pending");
  EXPECT_EQ(got.payload, R"({"q":"ok?"})");
  EXPECT_EQ(got.run_id, "run-1");
  EXPECT_EQ(got.checkpoint_id, "cp-1");
  EXPECT_EQ(got.workflow_id, "wf-1");
  EXPECT_EQ(got.task_id, "task-1");
  EXPECT_EQ(got.ui_kind, "form");
  EXPECT_EQ(got.source_revision, 4);
  EXPECT_EQ(got.target_agent_id, "agent-x");
  EXPECT_EQ(got.response_schema, "{}");
  EXPECT_EQ(got.created_at, kT0);
  EXPECT_EQ(got.expires_at, At(1797426000, 500000000));
  EXPECT_FALSE(got.answered_at || got.expired_at || got.cancelled_at || got.handled_at);
  EXPECT_EQ(got.handling_error, "");

  auto missing = Interactions(*ts_).GetInteraction("ia-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameIdentity(ErrNotFound));

  // A second record under the same id is refused by the table's unique key, and the database's
  // text stays in the message behind the prefix with the id.
  auto dup = Interactions(*ts_).CreateInteraction(New("ia-1"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "创建交互 \"ia-1\" 失败: UNIQUE constraint failed: interactions.id");
}

TEST_F(InteractionsTest, CreateWithoutConversation) {
  // No conversation and no project: a system record.
  Create(New("ia-sys", "cs-gone"));
  EXPECT_EQ(Get("ia-sys").project_id, "proj-default-system");

  // A system record has no conversation revision to match.
  Interaction with_rev = New("ia-sys-rev", "cs-gone");
  // 1 would be the right number for the seeded conversation, but here there is none to compare
  // with, so any claim about a revision is a conflict.
  with_rev.source_revision = 1;
  EXPECT_TRUE(Interactions(*ts_).CreateInteraction(with_rev).error().SameIdentity(ErrRevisionConflict));

  // Naming a project requires the conversation.
  Interaction named = New("ia-named", "cs-gone");
  // The same missing conversation that is accepted without a project is refused once a project is
  // named, because nothing ties the record to that project.
  named.project_id = project_;
  auto r = Interactions(*ts_).CreateInteraction(named);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "交互 Conversation 不存在: 记录不存在");
  EXPECT_TRUE(core::Is(r.error(), ErrNotFound));
}

TEST_F(InteractionsTest, CreateChecksProjectOfConversation) {
  // The conversation cs-1 belongs to project A and the record claims B. The mismatch is refused
  // rather than settled in favour of either side.
  Interaction other = New("ia-1");
  other.project_id = other_project_;
  EXPECT_TRUE(Interactions(*ts_).CreateInteraction(other).error().SameIdentity(ErrInvalidState));

  // A user's conversation in an inactive project.
  EXPECT_TRUE(Interactions(*ts_).CreateInteraction(New("ia-2", "cs-b")).error().SameIdentity(ErrProjectInactive));

  // Without an owner the project's state is not checked.
  sqltest::ExecSQL(
      ts_, "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES (?, '', ?, ?, ?)",
      {"cs-noowner", other_project_, kT0, kT0});
  // The conversation lies in the inactive project B like cs-b above. Only the empty user_id
  // differs, and the record still takes its project from the conversation.
  Create(New("ia-3", "cs-noowner"));
  EXPECT_EQ(Get("ia-3").project_id, other_project_);

  // An archived project.
  sqltest::ExecSQL(ts_, "UPDATE projects SET archived_at = ? WHERE id = ?", {kT0, project_});
  // Comes last because it spoils project A for the rest of the test. An archived project is
  // refused with the same error as an inactive one.
  EXPECT_TRUE(Interactions(*ts_).CreateInteraction(New("ia-4")).error().SameIdentity(ErrProjectInactive));
}

TEST_F(InteractionsTest, CreateChecksRunWorkflowAndTask) {
  // The second conversation and its workflow lie in the same project as cs-1, so the wf-2 case can
  // fail only on the conversation and not on the project.
  sqltest::ExecSQL(
      ts_, "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES (?, 'u1', ?, ?, ?)",
      {"cs-2", project_, kT0, kT0});
  sqltest::ExecSQL(ts_,
                   "INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, updated_at) "
                   "VALUES ('wf-2', ?, 'cs-2', 'goal', 'completed', ?, ?)",
                   {project_, kT0, kT0});

  struct Case {
    const char* name;
    std::string run, workflow, task;
    const char* message;  // empty: accepted
  };
  // An unknown reference and one that belongs elsewhere give the same message. In "run of another
  // task" task-x does not exist either, yet the message is about the run, which shows that the run
  // is checked before the task. "task without its workflow" uses an existing task and is refused
  // because the workflow is left out.
  const std::vector<Case> cases = {
      {"run of the conversation", "run-1", "", "", ""},
      {"run with its workflow and task", "run-1", "wf-1", "task-1", ""},
      {"unknown run", "run-none", "", "", "交互 Run 归属不一致: 状态或状态迁移非法"},
      {"run of another task", "run-1", "wf-1", "task-x", "交互 Run 归属不一致: 状态或状态迁移非法"},
      {"unknown workflow", "", "wf-none", "", "交互 Workflow 归属不一致: 状态或状态迁移非法"},
      {"workflow of another conversation", "", "wf-2", "", "交互 Workflow 归属不一致: 状态或状态迁移非法"},
      {"task without its workflow", "", "", "task-1", "交互 Task 归属不一致: 状态或状态迁移非法"},
      {"unknown task", "", "wf-1", "task-none", "交互 Task 归属不一致: 状态或状态迁移非法"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted cases stay stored, so each case needs an id of its own. A repeated one would fail
    // on the unique key instead of the check under test.
    Interaction it = New("ia-" + std::to_string(++n));
    it.run_id = c.run;
    it.workflow_id = c.workflow;
    it.task_id = c.task;
    auto r = Interactions(*ts_).CreateInteraction(it);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.message);
      // The messages carry a prefix in front of the cause, so the cause is looked up with
      // core::Is.
      EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));
    }
  }
}

// The most specific record named decides what source_revision is compared with: the task, else the
// workflow, else the conversation. With wf-1 and task-1, 4 is accepted and 2 refused, although the
// workflow is at 2. With wf-1 alone 2 is accepted, and with neither 1 is.
TEST_F(InteractionsTest, CreateComparesSourceRevisions) {
  // The conversation is at revision 1, the workflow at 2, the task at 4.
  struct Case {
    const char* name;
    std::string workflow, task;
    int64_t source_revision;
    bool ok;
  };
  // A source revision of 0 means that none was given, so the first case passes without a
  // comparison.
  const std::vector<Case> cases = {
      {"no source revision", "wf-1", "task-1", 0, true},
      {"task's current revision", "wf-1", "task-1", 4, true},
      {"stale task revision", "wf-1", "task-1", 3, false},
      {"the workflow's revision does not count for a task", "wf-1", "task-1", 2, false},
      {"workflow's current revision", "wf-1", "", 2, true},
      {"stale workflow revision", "wf-1", "", 1, false},
      {"conversation's revision", "", "", 1, true},
      {"other conversation revision", "", "", 2, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interaction it = New("ia-" + std::to_string(++n));
    it.workflow_id = c.workflow;
    it.task_id = c.task;
    it.source_revision = c.source_revision;
    auto r = Interactions(*ts_).CreateInteraction(it);
    if (c.ok) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().SameIdentity(ErrRevisionConflict)) << r.error().Message();
    }
  }
}

TEST_F(InteractionsTest, CreateChecksMapGeneration) {
  auto map = SemanticMaps(*ts_).CreateMapGeneration(project_, "real_map", 0, "reset", kT0);  // generation 2
  ASSERT_TRUE(map) << map.error().Message();
  // The cases below depend on this number: 1 has to be an outdated generation and 2 the current
  // one.
  ASSERT_EQ(map->generation, 2);

  // An unknown slot is reported as a mismatch of ownership, not as an outdated generation, so a
  // caller can tell the two apart.
  Interaction bad_slot = New("ia-1");
  bad_slot.map_id = "moon_map";
  bad_slot.map_generation = 1;
  auto r = Interactions(*ts_).CreateInteraction(bad_slot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "交互 Map 归属不一致: 状态或状态迁移非法");

  // Generation 1 existed before the new one was made, so the slot is right and only the generation
  // is behind.
  Interaction stale = New("ia-2");
  stale.map_id = "real_map";
  stale.map_generation = 1;
  r = Interactions(*ts_).CreateInteraction(stale);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrStaleMapGeneration));
  EXPECT_EQ(r.error().Message(), "地图 generation 已过期");

  Interaction current = New("ia-3");
  current.map_id = "real_map";
  current.map_generation = 2;
  Create(current);
  EXPECT_EQ(Get("ia-3").map_generation, 2);
}

// A check whose read fails for another reason than a missing row reports
// the database failure with its cause, not a refusal.
TEST_F(InteractionsTest, CreateReportsFailedChecksWithTheirCause) {
  struct Case {
    const char* table;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"projects", "检查交互 Project 失败: "},   {"run_sessions", "检查交互 Run 失败: "},
      {"workflows", "检查交互 Workflow 失败: "}, {"tasks", "检查交互 Task 失败: "},
      {"semantic_maps", "检查交互 Map 失败: "},
  };
  // Refers to something valid in each of the five tables, so that creation gets as far as each
  // check. With a field left empty, the check for its table might not read at all.
  Interaction it = New("ia-1");
  it.run_id = "run-1";
  it.workflow_id = "wf-1";
  it.task_id = "task-1";
  it.map_id = "real_map";
  it.map_generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Renaming the table makes the check's read fail in SQLite with "no such table", which is
    // different from a read that finds no row.
    sqltest::ExecSQL(ts_, fmt::format("ALTER TABLE {} RENAME TO gone", c.table));
    auto r = Interactions(*ts_).CreateInteraction(it);
    // Renamed back before the assertions, since the next case and the final Create need all tables
    // in place.
    sqltest::ExecSQL(ts_, fmt::format("ALTER TABLE gone RENAME TO {}", c.table));
    ASSERT_FALSE(r);
    EXPECT_FALSE(core::Is(r.error(), ErrInvalidState) || core::Is(r.error(), ErrProjectInactive));
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(std::string("no such table: ") + c.table), std::string::npos)
        << r.error().Message();
  }
  // The unchanged record is accepted once the tables are back. This shows that the missing table
  // caused the failures and that no failed attempt left a row with this id behind.
  Create(it);
}

// ---- reading ----

TEST_F(InteractionsTest, PendingReads) {
  // The creation times run against the order of insertion: ia-b is the oldest, then ia-a, then
  // ia-c. A read that returned rows as inserted would fail.
  Interaction a = New("ia-a", "cs-1", At(1797422402));
  a.run_id = "run-1";
  Interaction b = New("ia-b", "cs-1", At(1797422401));
  b.run_id = "run-1";
  Interaction c = New("ia-c", "cs-1", At(1797422403));
  c.run_id = "run-1";
  Create(a);
  Create(b);
  Create(c);
  // ia-c is the newest of the run, so expiring it shows that both reads look at the status and not
  // only at the time.
  ASSERT_TRUE(Interactions(*ts_).ExpireInteraction("ia-c", At(1797422500)));

  auto newest = Interactions(*ts_).GetPendingInteractionByRunID("run-1");
  ASSERT_TRUE(newest) << newest.error().Message();
  EXPECT_EQ(newest->id, "ia-a");
  EXPECT_TRUE(Interactions(*ts_).GetPendingInteractionByRunID("run-x").error().SameIdentity(ErrNotFound));

  auto pending = Interactions(*ts_).ListPendingInteractions("cs-1");
  ASSERT_TRUE(pending) << pending.error().Message();
  // The list runs from oldest to newest, while the lookup by run picks the newest pending record.
  EXPECT_EQ(IDs(*pending), (std::vector<std::string>{"ia-b", "ia-a"}));
  // A conversation without records yields an empty list, whereas the lookup by run reports
  // ErrNotFound.
  auto none = Interactions(*ts_).ListPendingInteractions("cs-none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(InteractionsTest, ListInteractionsFiltersCountsAndPages) {
  sqltest::ExecSQL(
      ts_, "INSERT INTO chat_sessions (id, user_id, project_id, created_at, updated_at) VALUES (?, '', ?, ?, ?)",
      {"cs-noowner", other_project_, kT0, kT0});
  Create(New("ia-1", "cs-1", At(1797422401)));
  Create(New("ia-2", "cs-1", At(1797422402)));
  Create(New("ia-3", "cs-1", At(1797422402)));  // same time as ia-2: larger id first
  Create(New("ia-4", "cs-noowner", At(1797422403)));
  Create(New("ia-5", "cs-gone", At(1797422404)));  // system record
  // Gives the status filter one answered record to find and the combined filter one to leave out.
  ASSERT_TRUE(Interactions(*ts_).AnswerInteraction("ia-1", "yes", At(1797422500)));

  auto all = Interactions(*ts_).ListInteractions({}, 10, 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->total, 5);
  EXPECT_EQ(IDs(all->interactions), (std::vector<std::string>{"ia-5", "ia-4", "ia-3", "ia-2", "ia-1"}));

  // Limit 2 and offset 2 skip ia-5 and ia-4 and return the next two. The total still counts all
  // five matches, not the page.
  auto page = Interactions(*ts_).ListInteractions({}, 2, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 5);
  EXPECT_EQ(IDs(page->interactions), (std::vector<std::string>{"ia-3", "ia-2"}));

  struct Case {
    const char* name;
    InteractionFilter filter;
    std::vector<std::string> ids;
  };
  // The filter's members are owner, project, conversation and status, and an empty one does not
  // filter. The owner case includes ia-4, whose conversation has no user, because its project
  // belongs to u1, and leaves out the system record ia-5. Several members combine with AND: "all
  // four" loses ia-1, which is answered.
  const std::vector<Case> cases = {
      {"owner", {"u1", "", "", ""}, {"ia-4", "ia-3", "ia-2", "ia-1"}},
      {"project", {"", project_, "", ""}, {"ia-3", "ia-2", "ia-1"}},
      {"conversation", {"", "", "cs-noowner", ""}, {"ia-4"}},
      {"status", {"", "", "", "answered"}, {"ia-1"}},
      {"all four", {"u1", project_, "cs-1", "pending"}, {"ia-3", "ia-2"}},
      {"other owner", {"u2", "", "", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Interactions(*ts_).ListInteractions(c.filter, 10, 0);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->total, static_cast<int64_t>(c.ids.size()));
    EXPECT_EQ(IDs(r->interactions), c.ids);
  }
}

// ---- status changes ----

TEST_F(InteractionsTest, AnswerOnlyOnceAndAtTheSourceRevision) {
  Create(New("ia-1"));
  ASSERT_TRUE(Interactions(*ts_).AnswerInteraction("ia-1", "first", At(1797422500)));
  auto second = Interactions(*ts_).AnswerInteraction("ia-1", "second", At(1797422600));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameIdentity(ErrNotPending));
  EXPECT_EQ(second.error().Message(), "交互不在待应答状态");
  Interaction got = Get("ia-1");
  EXPECT_EQ(got.status, "answered");
  EXPECT_EQ(got.reply, "first");
  EXPECT_EQ(got.answered_at, At(1797422500));
  // The answer raised the revision from 1 to 2. The refused second answer did not raise it again.
  EXPECT_EQ(got.revision, 2);

  Interaction at3 = New("ia-3");
  at3.workflow_id = "wf-1";
  // The workflow must be at 3 before the record is created, or its source revision of 3 would be
  // refused as a conflict.
  sqltest::ExecSQL(ts_, "UPDATE workflows SET revision = 3 WHERE id = 'wf-1'");
  at3.source_revision = 3;
  Create(at3);
  // A record that carries a source revision cannot be answered without naming one. The error is
  // the same as for a record that is no longer pending, and so is the one for the wrong revision 2
  // below.
  EXPECT_TRUE(Interactions(*ts_).AnswerInteraction("ia-3", "x", At(1797422500)).error().SameIdentity(ErrNotPending));
  EXPECT_TRUE(Interactions(*ts_)
                  .AnswerInteractionAtRevision("ia-3", "x", 2, At(1797422500))
                  .error()
                  .SameIdentity(ErrNotPending));
  EXPECT_TRUE(Interactions(*ts_).AnswerInteractionAtRevision("ia-3", "ok", 3, At(1797422500)));
  EXPECT_EQ(Get("ia-3").reply, "ok");

  // An unknown id is not told apart from a record that is no longer pending.
  EXPECT_TRUE(Interactions(*ts_).AnswerInteraction("ia-none", "x", At(1797422500)).error().SameIdentity(ErrNotPending));
}

TEST_F(InteractionsTest, ExpireAndCancel) {
  Interaction it = New("ia-1");
  // A reply stored at creation, so that the test can see the cancellation clear it.
  it.reply = "draft";
  Create(it);
  Create(New("ia-2"));

  ASSERT_TRUE(Interactions(*ts_).CancelInteraction("ia-1", At(1797422500)));
  Interaction got = Get("ia-1");
  EXPECT_EQ(got.status, "cancelled");
  EXPECT_EQ(got.reply, "");
  // Cancelling one record sets both times to the same value. Expiring, further down, sets
  // expired_at alone.
  EXPECT_EQ(got.expired_at, At(1797422500));
  EXPECT_EQ(got.cancelled_at, At(1797422500));
  EXPECT_FALSE(got.answered_at);
  EXPECT_EQ(got.revision, 2);  // the cancellation time does not count as a change

  ASSERT_TRUE(Interactions(*ts_).ExpireInteraction("ia-2", At(1797422600)));
  got = Get("ia-2");
  EXPECT_EQ(got.status, "expired");
  EXPECT_EQ(got.expired_at, At(1797422600));
  EXPECT_FALSE(got.cancelled_at);
  EXPECT_EQ(got.revision, 2);

  // Final statuses never move again.
  EXPECT_TRUE(Interactions(*ts_).ExpireInteraction("ia-1", At(1797422700)).error().SameIdentity(ErrNotPending));
  EXPECT_TRUE(Interactions(*ts_).CancelInteraction("ia-2", At(1797422700)).error().SameIdentity(ErrNotPending));
  EXPECT_TRUE(Interactions(*ts_).AnswerInteraction("ia-2", "late", At(1797422700)).error().SameIdentity(ErrNotPending));
  EXPECT_TRUE(Interactions(*ts_).CancelInteraction("ia-none", At(1797422700)).error().SameIdentity(ErrNotPending));
  // The refused calls at the later time left the first expiry time in place.
  EXPECT_EQ(Get("ia-2").expired_at, At(1797422600));
}

TEST_F(InteractionsTest, CancelPendingInteractionsOfAConversation) {
  // Cancelling a whole conversation differs from cancelling one record: the reply is kept and
  // cancelled_at stays unset, while expired_at is filled in and the revision rises by one.
  Interaction a = New("ia-1");
  a.reply = "kept";
  Create(a);
  Create(New("ia-2"));
  Create(New("ia-3"));
  Create(New("ia-other", "cs-gone"));
  ASSERT_TRUE(Interactions(*ts_).AnswerInteraction("ia-3", "yes", At(1797422500)));

  auto n = Interactions(*ts_).CancelPendingInteractions("cs-1", At(1797422600));
  ASSERT_TRUE(n) << n.error().Message();
  // Counts ia-1 and ia-2 only. ia-3 is already answered and ia-other belongs to another
  // conversation.
  EXPECT_EQ(*n, 2);
  Interaction got = Get("ia-1");
  EXPECT_EQ(got.status, "cancelled");
  EXPECT_EQ(got.expired_at, At(1797422600));
  EXPECT_FALSE(got.cancelled_at);
  EXPECT_EQ(got.reply, "kept");
  EXPECT_EQ(got.revision, 2);
  got = Get("ia-3");
  EXPECT_EQ(got.status, "answered");
  EXPECT_EQ(got.reply, "yes");
  EXPECT_FALSE(got.expired_at);
  EXPECT_EQ(Get("ia-other").status, "pending");

  // With nothing left to cancel, the call succeeds with 0 rather than failing.
  n = Interactions(*ts_).CancelPendingInteractions("cs-1", At(1797422700));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

// ---- the handled queue ----

TEST_F(InteractionsTest, HandledQueue) {
  for (const char* id : {"ia-a", "ia-b", "ia-c", "ia-d", "ia-e", "ia-f"}) Create(New(id));
  // Lies in another conversation, so the cancellation of cs-1 below leaves it pending for the
  // refusal cases.
  Create(New("ia-g", "cs-b-none"));
  ASSERT_TRUE(Interactions(*ts_).AnswerInteraction("ia-a", "1", At(1797422503)));
  ASSERT_TRUE(Interactions(*ts_).AnswerInteraction("ia-b", "1", At(1797422501)));
  ASSERT_TRUE(Interactions(*ts_).CancelInteraction("ia-c", At(1797422502)));
  ASSERT_TRUE(Interactions(*ts_).ExpireInteraction("ia-d", At(1797422500)));
  // ia-e has the earliest answer time and would come ahead of ia-b in the queue if it had not been
  // marked as handled.
  ASSERT_TRUE(Interactions(*ts_).AnswerInteraction("ia-e", "1", At(1797422500)));
  ASSERT_TRUE(Interactions(*ts_).MarkInteractionHandled("ia-e", At(1797422600), ""));
  // ia-f is cancelled with its whole conversation: no times of its own.
  ASSERT_TRUE(Interactions(*ts_).CancelPendingInteractions("cs-1", At(1797422700)));

  auto queue = Interactions(*ts_).ListUnhandledAnsweredInteractions();
  ASSERT_TRUE(queue) << queue.error().Message();
  // Sorted by the time of the answer or cancellation: ia-b at 1797422501, ia-c at 1797422502, ia-a
  // at 1797422503. ia-f has neither time and comes first, although its expired_at is the latest of
  // all. The expired ia-d is not queued.
  EXPECT_EQ(IDs(*queue), (std::vector<std::string>{"ia-f", "ia-b", "ia-c", "ia-a"}));

  // A failed routing keeps it queued; marking it handled clears the error.
  ASSERT_TRUE(Interactions(*ts_).RecordInteractionHandlingError("ia-b", "boom"));
  EXPECT_EQ(Get("ia-b").handling_error, "boom");
  // Recording an error or marking a record as handled leaves the revision alone. The 2 comes from
  // the answer.
  EXPECT_EQ(Get("ia-b").revision, 2);
  ASSERT_TRUE(Interactions(*ts_).MarkInteractionHandled("ia-b", At(1797422800), ""));
  Interaction b = Get("ia-b");
  EXPECT_EQ(b.handled_at, At(1797422800));
  EXPECT_EQ(b.handling_error, "");
  EXPECT_EQ(b.revision, 2);

  struct Case {
    const char* id;
    const char* why;
  };
  // Both calls accept only a record that is in the queue. The four cases cover the ways of not
  // being in it, and the error is ErrInvalidState here, not the ErrNotPending of the status
  // changes.
  for (const Case& c :
       {Case{"ia-b", "handled twice"}, Case{"ia-g", "pending"}, Case{"ia-d", "expired"}, Case{"ia-none", "unknown"}}) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(
        Interactions(*ts_).MarkInteractionHandled(c.id, At(1797422900), "").error().SameIdentity(ErrInvalidState));
    EXPECT_TRUE(Interactions(*ts_).RecordInteractionHandlingError(c.id, "x").error().SameIdentity(ErrInvalidState));
  }
  // The refused second call did not replace the first handling time.
  EXPECT_EQ(Get("ia-b").handled_at, At(1797422800));

  queue = Interactions(*ts_).ListUnhandledAnsweredInteractions();
  ASSERT_TRUE(queue);
  EXPECT_EQ(IDs(*queue), (std::vector<std::string>{"ia-f", "ia-c", "ia-a"}));
}

}  // namespace
}  // namespace talveron::store
