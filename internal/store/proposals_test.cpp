/*
 * Runs plan proposals through submission, reading, discarding and approval against a store opened
 * for the test. A submission creates a ready proposal or revises the one its conversation already
 * has. A discard or an approval names the revision it expects, ends the proposal and raises its
 * revision by one. Approval also turns the stored plan into workflow, task and subtask rows and
 * sets the project running. The fixture seeds rows through SQL, and the refusal tests compare row
 * counts or a footprint string to show that a refused call left the data alone.
 */
#include "internal/store/proposals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "internal/store/workflows.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The three instants are in rising order and have fixed roles: seeded rows carry the first,
// submissions mostly the second, and later decisions the third. A timestamp in a result therefore
// tells which step wrote it.
const core::Time kProposalT0 = core::Time::FromUnix(1797422400, 500000000);  // 2026-12-16 12:00:00.5 UTC
const core::Time kProposalT1 = core::Time::FromUnix(1797422460);             // 12:01:00
const core::Time kProposalT2 = core::Time::FromUnix(1797422520);             // 12:02:00

// The draft mixes given and absent values on purpose. The goal and the first role have padding to
// trim, task-a and s1 bring their own ids, and the second task and second subtask have none, so
// submission must generate them. Tests that compare trimmed text or generated ids depend on these
// exact values.
WorkflowDraft PlanDraft() {
  WorkflowDraft d;
  d.goal = "  整理仓库 ";
  TaskDraft a;
  a.id = "task-a";
  a.required_role = " robot ";
  a.goal = "pick";
  // The last member lists the subtasks this one waits for. The second subtask names s1 there,
  // which becomes the single dependency row checked after approval.
  a.subtasks = {SubTaskDraft{"s1", "robot_skill", "grasp", {}, {}, {}},
                SubTaskDraft{"", "agent_step", "check", {}, {}, {"s1"}}};
  TaskDraft b;
  b.required_role = "planner";
  b.goal = "report";
  d.tasks = {a, b};
  return d;
}

// Gives each test its own store with two projects and three conversations. The members are public
// because the lambdas in ApprovalRefusalsChangeNothing call Exec and SeedWorkflow through a
// ProposalsTest reference, and C++ does not let a derived test class reach protected members that
// way.
class ProposalsTest : public ::testing::Test {
 public:
  // Besides the call gtest makes, ApprovalRefusalsChangeNothing calls this again for each of its
  // cases, so it must build the complete starting state by itself and rely on nothing left from an
  // earlier run.
  void SetUp() override {
    ts_ = std::make_unique<TestStore>(OpenTestStore());
    // proj-1 is the one active project; proj-2 exists beside it.
    Exec("UPDATE projects SET is_active = 0");
    SeedProject("proj-1", true);
    SeedProject("proj-2", false);
    SeedConversation("conv-1", "proj-1");
    SeedConversation("conv-2", "proj-1");
    SeedConversation("conv-other", "proj-2");
  }

  // The first dereference goes through the unique_ptr to the TestStore, the second through the
  // TestStore to the Store that the repositories take. The reference is valid only until ts_ is
  // reset.
  Store& st() { return **ts_; }

  void Exec(std::string_view sql, const std::vector<Arg>& args = {}) { sqltest::ExecSQL(*ts_, sql, args); }

  int64_t Count(std::string_view sql, const std::vector<Arg>& args = {}) { return sqltest::QueryInt(*ts_, sql, args); }

  std::string Text(std::string_view sql, const std::vector<Arg>& args = {}) {
    return sqltest::QueryText(*ts_, sql, args);
  }

  // Mode 'development' and revision 1 are the baseline for approval, which is expected to leave
  // the project at mode 'running' and revision 2.
  void SeedProject(const std::string& id, bool active) {
    Exec(
        "INSERT INTO projects (id, owner_id, name, workspace_root, created_at, updated_at, mode, is_active, "
        "revision) VALUES (?, 'u1', ?, ?, ?, ?, 'development', ?, 1)",
        {id, "P " + id, "/tmp/" + id, kProposalT0, kProposalT0, active});
  }

  void SeedConversation(const std::string& id, const std::string& project_id) {
    Exec(
        "INSERT INTO chat_sessions (id, user_id, title, created_at, updated_at, project_id, revision) "
        "VALUES (?, 'u1', 't', ?, ?, ?, 1)",
        {id, kProposalT0, kProposalT0, project_id});
  }

  // The conversation is fixed to conv-1 whichever project is given, so tests using this helper
  // vary only the project and the status. The row has no tasks of its own.
  void SeedWorkflow(const std::string& id, const std::string& project_id, const std::string& status) {
    Exec(
        "INSERT INTO workflows (id, project_id, conversation_id, goal, status, revision, confirmed_revision, "
        "created_at, updated_at) VALUES (?, ?, 'conv-1', 'g', ?, 1, 1, ?, ?)",
        {id, project_id, status, kProposalT0, kProposalT0});
  }

  // A refused submission is recorded as a test failure but does not stop the test. The caller then
  // continues with a default PlanProposal whose id is empty, so later failures in the same test
  // may just follow from this one.
  PlanProposal Submit(const std::string& conversation = "conv-1", core::Time now = kProposalT1) {
    auto p = PlanProposals(st()).SubmitPlanProposal("proj-1", conversation, PlanDraft(), " 先抓取再汇报 ",
                                                    core::RawJSON(R"({"area":"A"})"), "# 计划", now);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : PlanProposal{};
  }

  // Everything an approval or a refused submission could have written.
  std::string Footprint() {
    // Joins the parts with slashes. After one submission the result reads
    // 0/0/0/0/<id>:ready:1/development:1. Proposals are sorted by id so that row order cannot
    // change the string, and a missing proj-1 shows as '-', which lets the case that deletes the
    // project still compare. Plan text, summaries and timestamps are not part of it.
    return std::to_string(Count("SELECT COUNT(*) FROM workflows")) + "/" +
           std::to_string(Count("SELECT COUNT(*) FROM tasks")) + "/" +
           std::to_string(Count("SELECT COUNT(*) FROM subtasks")) + "/" +
           std::to_string(Count("SELECT COUNT(*) FROM workflow_revisions")) + "/" +
           Text(
               "SELECT group_concat(id || ':' || status || ':' || revision, ',') FROM "
               "(SELECT * FROM plan_proposals ORDER BY id)") +
           "/" + Text("SELECT COALESCE((SELECT mode || ':' || revision FROM projects WHERE id = 'proj-1'), '-')");
  }

  std::unique_ptr<TestStore> ts_;
};

// ---- submission ----

TEST_F(ProposalsTest, SubmitStoresReadyProposalWithCompletedPlan) {
  auto p = Submit();
  EXPECT_THAT(p.id, StartsWith("plan-"));
  // The prefix "plan-" takes 5 characters and the generated part 36, so an id is 41 characters
  // long.
  EXPECT_EQ(p.id.size(), 5u + 36u);
  EXPECT_EQ(p.project_id, "proj-1");
  EXPECT_EQ(p.conversation_id, "conv-1");
  EXPECT_EQ(p.revision, 1);
  EXPECT_EQ(p.status, "ready");
  // The record's own goal is trimmed, while the goal inside the stored plan keeps its padding, as
  // the check on the parsed plan below shows. Approval later puts the trimmed form into the
  // workflow.
  EXPECT_EQ(p.goal, "整理仓库");
  EXPECT_EQ(p.summary, "先抓取再汇报");
  EXPECT_EQ(core::RawText(p.approved_scope), R"({"area":"A"})");
  EXPECT_EQ(p.document_markdown, "# 计划");
  EXPECT_EQ(p.created_at, kProposalT1);
  EXPECT_EQ(p.updated_at, kProposalT1);

  // The stored plan is the validated draft: identifiers filled in, roles
  // trimmed, so approval creates exactly these rows.
  auto plan = core::Parse(core::RawText(p.structured_plan));
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["goal"], "  整理仓库 ");
  EXPECT_EQ((*plan)["tasks"][0]["id"], "task-a");
  EXPECT_EQ((*plan)["tasks"][0]["required_role"], "robot");
  // This subtask was submitted without an id. Finding one in the stored plan shows that ids are
  // fixed at submission and not first chosen at approval.
  EXPECT_THAT((*plan)["tasks"][0]["subtasks"][1]["id"].get<std::string>(), StartsWith("subtask-"));
  EXPECT_THAT((*plan)["tasks"][1]["id"].get<std::string>(), StartsWith("task-"));

  // The record's JSON form nests the two raw fields.
  core::Json j = ToJson(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ElementsAre compares order as well as content, so moving a field in the record's field table
  // changes the JSON form and fails here.
  EXPECT_THAT(keys, ElementsAre("id", "project_id", "conversation_id", "revision", "status", "goal", "summary",
                                "approved_scope", "structured_plan", "document_markdown", "created_at", "updated_at"));
  std::string text = core::Marshal(j);
  // Looks for the scope and plan as nested objects in the written text. Had they been written as
  // quoted strings, the braces would not directly follow the colons.
  EXPECT_NE(text.find(R"("approved_scope":{"area":"A"},"structured_plan":{"goal":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("created_at":"2026-12-16T12:01:00Z")"), std::string::npos) << text;

  auto active = PlanProposals(st()).GetActivePlanProposal("proj-1");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, p.id);
}

TEST_F(ProposalsTest, EmptyScopeIsStoredAsEmptyObject) {
  // A default core::Json is null. It must come back as {} both in the returned record and in the
  // column, so readers of the scope get an object.
  auto p = PlanProposals(st()).SubmitPlanProposal("proj-1", "conv-1", PlanDraft(), "s", core::Json(), "", kProposalT1);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(core::RawText(p->approved_scope), "{}");
  EXPECT_EQ(Text("SELECT approved_scope_json FROM plan_proposals"), "{}");
}

TEST_F(ProposalsTest, ResubmitFromSameConversationRevisesInPlace) {
  auto first = Submit("conv-1", kProposalT1);
  WorkflowDraft d = PlanDraft();
  d.goal = "新目标";
  d.tasks.pop_back();
  auto second = PlanProposals(st()).SubmitPlanProposal("proj-1", "conv-1", d, "新摘要", core::RawJSON("[1]"), "# 新",
                                                       kProposalT2);
  ASSERT_TRUE(second) << second.error().Message();
  // Revising keeps the id and the creation time. The revision goes from 1 to 2, and the content is
  // replaced as a whole, not merged: the plan drops from two tasks to one.
  EXPECT_EQ(second->id, first.id);
  EXPECT_EQ(second->revision, 2);
  EXPECT_EQ(second->created_at, kProposalT1);
  EXPECT_EQ(second->updated_at, kProposalT2);
  EXPECT_EQ(second->goal, "新目标");
  EXPECT_EQ(second->summary, "新摘要");
  // An array is accepted as a scope and kept, so the {} default applies to an absent scope and
  // does not force an object.
  EXPECT_EQ(core::RawText(second->approved_scope), "[1]");
  EXPECT_EQ(second->document_markdown, "# 新");
  auto plan = core::Parse(core::RawText(second->structured_plan));
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["tasks"].size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_proposals"), 1);
}

TEST_F(ProposalsTest, OtherConversationCannotReplaceReadyProposal) {
  auto first = Submit("conv-1", kProposalT1);
  auto other =
      PlanProposals(st()).SubmitPlanProposal("proj-1", "conv-2", PlanDraft(), "x", core::Json(), "", kProposalT2);
  ASSERT_FALSE(other);
  // The refusal uses ErrWorkflowExists although no workflow exists yet: a ready proposal from
  // another conversation holds the project in the same way as an open workflow.
  EXPECT_TRUE(other.error().SameIdentity(ErrWorkflowExists));
  EXPECT_EQ(other.error().Message(), "Project 已有未结束 Workflow");

  auto kept = PlanProposals(st()).GetPlanProposal(first.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->revision, 1);
  EXPECT_EQ(kept->summary, "先抓取再汇报");
  EXPECT_EQ(kept->updated_at, kProposalT1);
}

TEST_F(ProposalsTest, OpenWorkflowBlocksEvenTheSameConversation) {
  for (const char* status : {"pending", "running", "paused", "stopping"}) {
    SCOPED_TRACE(status);
    // Clears what the previous pass left. Its wf-open row would otherwise refuse the Submit below,
    // and the first proposal has to start again at revision 1.
    Exec("DELETE FROM workflows");
    Exec("DELETE FROM plan_proposals");
    auto first = Submit("conv-1", kProposalT1);
    // Added after the submission, because an open workflow would already have refused the first
    // proposal and left nothing to revise.
    SeedWorkflow("wf-open", "proj-1", status);
    auto again =
        PlanProposals(st()).SubmitPlanProposal("proj-1", "conv-1", PlanDraft(), "x", core::Json(), "", kProposalT2);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().SameIdentity(ErrWorkflowExists));
    auto kept = PlanProposals(st()).GetPlanProposal(first.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->revision, 1);
  }
  // Ended workflows do not count.
  Exec("UPDATE workflows SET status = 'completed'");
  // The proposal from the last pass is still ready at revision 1, so once the workflow has ended
  // this submission revises it to 2 instead of creating another.
  auto again =
      PlanProposals(st()).SubmitPlanProposal("proj-1", "conv-1", PlanDraft(), "x", core::Json(), "", kProposalT2);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->revision, 2);
}

TEST_F(ProposalsTest, SubmitRefusalsWriteNothing) {
  Exec("UPDATE chat_sessions SET archived_at = ? WHERE id = 'conv-2'", {kProposalT0});
  // The conversation exists and names the same missing project as the submission, so the two agree
  // and the not-found result comes from the project.
  SeedConversation("conv-lost", "proj-missing");
  // This project is both inactive and archived. The case below expects ErrProjectArchived, so
  // being archived is reported ahead of being inactive.
  SeedProject("proj-archived", false);
  Exec("UPDATE projects SET archived_at = ? WHERE id = 'proj-archived'", {kProposalT0});
  SeedConversation("conv-archived-project", "proj-archived");

  WorkflowDraft blank = PlanDraft();
  blank.goal = " \t ";
  WorkflowDraft no_role = PlanDraft();
  // The blank role sits on the second task, so the check has to go through the whole task list and
  // not stop after the first.
  no_role.tasks[1].required_role = " ";
  WorkflowDraft no_tasks = PlanDraft();
  no_tasks.tasks.clear();

  // One refused submission and the error it must give. An empty text leaves the message unchecked
  // and compares the error's identity alone.
  struct Case {
    const char* name;
    std::string project;
    std::string conversation;
    WorkflowDraft draft;
    core::Error want;
    std::string text;  // the exact message when not empty
  };
  const Case cases[] = {
      {"blank goal", "proj-1", "conv-1", blank, ErrInvalidState, "goal 不能为空: 状态或状态迁移非法"},
      {"draft rule", "proj-1", "conv-1", no_role, ErrInvalidState, "Task required_role 不能为空: 状态或状态迁移非法"},
      {"no tasks", "proj-1", "conv-1", no_tasks, ErrInvalidState, "状态或状态迁移非法"},
      {"unknown conversation", "proj-1", "conv-none", PlanDraft(), ErrNotFound, "记录不存在"},
      {"conversation of another project", "proj-1", "conv-other", PlanDraft(), ErrNotFound, ""},
      {"archived conversation", "proj-1", "conv-2", PlanDraft(), ErrNotFound, ""},
      {"missing project", "proj-missing", "conv-lost", PlanDraft(), ErrNotFound, ""},
      {"archived project", "proj-archived", "conv-archived-project", PlanDraft(), ErrProjectArchived, ""},
      {"inactive project", "proj-2", "conv-other", PlanDraft(), ErrProjectInactive, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        PlanProposals(st()).SubmitPlanProposal(c.project, c.conversation, c.draft, "s", core::Json(), "", kProposalT1);
    ASSERT_FALSE(r);
    // core::Is also accepts an error that adds text to the wanted one: the blank goal gives "goal
    // 不能为空: " in front of the message of ErrInvalidState, while the draft with no tasks gives that
    // message bare.
    EXPECT_TRUE(core::Is(r.error(), c.want)) << r.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text);
    }
    // Checked after each case, so a row written by one refusal is reported under that case's name
    // and cannot affect the next one.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_proposals"), 0);
  }
}

TEST_F(ProposalsTest, RacingSubmissionsLeaveOneReadyProposal) {
  // Declared before the vector of threads, so the counters are destroyed after it and outlive the
  // threads that use them.
  std::atomic<int> ok{0}, exists{0}, other{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop changes it while the threads run. Odd values submit
    // from conv-1 and even ones from conv-2, four each.
    threads.emplace_back([&, i] {
      auto r = PlanProposals(st()).SubmitPlanProposal("proj-1", i % 2 ? "conv-1" : "conv-2", PlanDraft(), "s",
                                                      core::Json(), "", kProposalT1);
      if (r) {
        ++ok;
      } else if (r.error().SameIdentity(ErrWorkflowExists)) {
        ++exists;
      } else {
        ++other;
      }
    });
  }
  // Destroying a jthread joins it, so the counters and the table are read only after the eight
  // submissions have finished.
  threads.clear();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(ok.load() + exists.load(), 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_proposals"), 1);
  // The first success creates revision 1 and each later one adds 1, so the final revision equals
  // the number of successes. If conv-1 gets in first, its four submissions end at revision 4 and
  // the four from conv-2 are refused. A lost update would leave the revision below ok.
  EXPECT_EQ(Count("SELECT revision FROM plan_proposals"), ok.load());
}

// ---- reading ----

TEST_F(ProposalsTest, ReadsOfMissingProposals) {
  auto none = PlanProposals(st()).GetPlanProposal("plan-none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameIdentity(ErrNotFound));
  auto no_active = PlanProposals(st()).GetActivePlanProposal("proj-1");
  ASSERT_FALSE(no_active);
  EXPECT_TRUE(no_active.error().SameIdentity(ErrNotFound));
}

TEST_F(ProposalsTest, ReadKeepsStoredJsonTextsAsTheyAre) {
  auto p = Submit();
  Exec("UPDATE plan_proposals SET approved_scope_json = '{\"b\": 1,  \"a\": [ 2 ]}' WHERE id = ?", {p.id});
  auto read = PlanProposals(st()).GetPlanProposal(p.id);
  ASSERT_TRUE(read);
  // Must hold before get_binary, which throws on a value that is not binary. A raw JSON value
  // carries its text as bytes in that form.
  ASSERT_TRUE(core::IsRawJSON(read->approved_scope));
  const auto& bytes = read->approved_scope.get_binary();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"b\": 1,  \"a\": [ 2 ]}");
}

TEST_F(ProposalsTest, TheScopeAndTheDraftsRawValuesAreStoredWithTheirBytes) {
  // The uneven spacing here, and the 1.50 in the constraints, would not survive parsing and
  // writing again, so an exact match shows that the text was stored untouched.
  const std::string scope = R"({"physical_operations": ["pick"],  "objects" : ["盒子", "<箱>"]})";
  const std::string constraints = R"([ "安全" ,  1.50 ])";
  const std::string binding = R"({ "map_id": "real_map" })";
  WorkflowDraft draft = PlanDraft();
  draft.constraints = core::RawJSON(constraints);
  draft.map_scope = core::RawJSON(binding);
  // The first pass goes through the insert and the second through the update, so both ways of
  // writing the row have to keep the bytes.
  for (core::Time now : {kProposalT1, kProposalT2}) {  // created, then revised in place
    auto p =
        PlanProposals(st()).SubmitPlanProposal("proj-1", "conv-1", draft, "s", core::RawJSON(scope), "# 计划", now);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(Text("SELECT approved_scope_json FROM plan_proposals WHERE id = ?", {p->id}), scope);
    const std::string plan = Text("SELECT structured_plan_json FROM plan_proposals WHERE id = ?", {p->id});
    EXPECT_NE(plan.find(R"("constraints":)" + constraints + ","), std::string::npos) << plan;
    EXPECT_NE(plan.find(R"("map_scope":)" + binding), std::string::npos) << plan;
    EXPECT_EQ(core::RawVerbatim(p->approved_scope), scope);
    // Reads the stored plan back as a draft, so the constraints must also keep their bytes on the
    // way out, not just in the column.
    auto read = ParseWorkflowDraft(core::RawVerbatim(p->structured_plan));
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(core::RawVerbatim(read->constraints), constraints);
  }
}

// ---- discarding ----

TEST_F(ProposalsTest, DiscardEndsTheProposal) {
  auto p = Submit();
  // The 1 is the revision the caller last saw. It has to match the stored one, and the discard
  // itself then moves it to 2.
  auto d = PlanProposals(st()).DiscardPlanProposal(p.id, 1, kProposalT2);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->status, "discarded");
  EXPECT_EQ(d->revision, 2);
  EXPECT_EQ(d->updated_at, kProposalT2);
  EXPECT_EQ(d->created_at, kProposalT1);
  EXPECT_TRUE(PlanProposals(st()).GetActivePlanProposal("proj-1").error().SameIdentity(ErrNotFound));

  // A discarded proposal no longer blocks another conversation.
  auto next =
      PlanProposals(st()).SubmitPlanProposal("proj-1", "conv-2", PlanDraft(), "s", core::Json(), "", kProposalT2);
  ASSERT_TRUE(next) << next.error().Message();
  // The discarded proposal is not revived or revised. The new submission gets an id of its own.
  EXPECT_NE(next->id, p.id);
}

TEST_F(ProposalsTest, DiscardConflicts) {
  auto p = Submit();
  struct Case {
    const char* name;
    std::string id;
    int64_t revision;
  };
  // An unknown id gives the same conflict as a stale revision, unlike approval, which reports
  // ErrNotFound for an unknown proposal.
  for (const auto& c : {Case{"stale revision", p.id, 2}, Case{"unknown id", "plan-none", 1}}) {
    SCOPED_TRACE(c.name);
    auto r = PlanProposals(st()).DiscardPlanProposal(c.id, c.revision, kProposalT2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(ErrRevisionConflict));
  }
  ASSERT_TRUE(PlanProposals(st()).ApprovePlanProposal(p.id, 1, kProposalT2));
  // Approval has just moved the proposal to revision 2, so the revision given here is current and
  // the refusal is due to the status being approved.
  auto approved = PlanProposals(st()).DiscardPlanProposal(p.id, 2, kProposalT2);
  ASSERT_FALSE(approved);
  EXPECT_TRUE(approved.error().SameIdentity(ErrRevisionConflict));
  EXPECT_EQ(PlanProposals(st()).GetPlanProposal(p.id)->status, "approved");
}

// ---- approval ----

TEST_F(ProposalsTest, ApproveCreatesRunningWorkflow) {
  auto p = Submit();
  auto plan = core::Parse(core::RawText(p.structured_plan));
  ASSERT_TRUE(plan);

  auto view = PlanProposals(st()).ApprovePlanProposal(p.id, 1, kProposalT2);
  ASSERT_TRUE(view) << view.error().Message();
  const Workflow& wf = view->workflow;
  EXPECT_THAT(wf.id, StartsWith("wf-"));
  EXPECT_EQ(wf.project_id, "proj-1");
  EXPECT_EQ(wf.conversation_id, "conv-1");
  EXPECT_EQ(wf.goal, "整理仓库");
  EXPECT_EQ(core::RawText(wf.approved_scope), R"({"area":"A"})");
  // The draft sets none of these three values. Constraints and completion criteria become empty
  // lists, while the map scope becomes an empty object.
  EXPECT_EQ(core::RawText(wf.constraints), "[]");
  EXPECT_EQ(core::RawText(wf.completion_criteria), "[]");
  EXPECT_EQ(core::RawText(wf.map_scope), "{}");
  EXPECT_EQ(wf.status, "running");
  EXPECT_EQ(wf.reason, "");
  // The workflow counts its own revisions from 1 and does not take over the proposal's, which
  // stands at 2 after the approval.
  EXPECT_EQ(wf.revision, 1);
  EXPECT_EQ(wf.confirmed_revision, 1);
  EXPECT_EQ(wf.source_interaction_id, "");
  EXPECT_EQ(wf.created_at, kProposalT2);
  EXPECT_EQ(wf.started_at, std::optional<core::Time>(kProposalT2));
  EXPECT_EQ(wf.updated_at, kProposalT2);
  EXPECT_FALSE(wf.ended_at.has_value());

  // Tasks and subtasks carry the identifiers of the stored plan.
  ASSERT_EQ(view->tasks.size(), 2u);
  EXPECT_EQ(view->tasks[0].id, "task-a");
  // This id was generated at submission, so the expected value is read from the plan parsed before
  // the approval.
  EXPECT_EQ(view->tasks[1].id, (*plan)["tasks"][1]["id"].get<std::string>());
  for (size_t i = 0; i < view->tasks.size(); ++i) {
    EXPECT_EQ(view->tasks[i].position, static_cast<int64_t>(i));
    EXPECT_EQ(view->tasks[i].status, "pending");
  }
  // The view lists subtasks in one flat list for the whole workflow. Both belong to task-a, since
  // the second task has none.
  ASSERT_EQ(view->subtasks.size(), 2u);
  EXPECT_EQ(view->subtasks[0].id, "s1");
  EXPECT_EQ(view->subtasks[1].id, (*plan)["tasks"][0]["subtasks"][1]["id"].get<std::string>());
  EXPECT_EQ(view->subtasks[0].position, 0);
  EXPECT_EQ(view->subtasks[1].position, 1);
  EXPECT_EQ(view->subtasks[1].status, "pending");
  ASSERT_EQ(view->subtask_dependencies.size(), 1u);
  EXPECT_EQ(view->subtask_dependencies[0].depends_on_subtask_id, "s1");

  auto proposal = PlanProposals(st()).GetPlanProposal(p.id);
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->status, "approved");
  EXPECT_EQ(proposal->revision, 2);
  EXPECT_EQ(proposal->updated_at, kProposalT2);

  auto project = Projects(st()).GetProject("proj-1");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->mode, "running");
  // Seeded at 1 and raised once by the approval. The earlier submission left the project's
  // revision alone.
  EXPECT_EQ(project->revision, 2);
  EXPECT_EQ(project->updated_at, kProposalT2);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_revisions"), 1);
  EXPECT_EQ(Count("SELECT revision FROM workflow_revisions WHERE workflow_id = ?", {wf.id}), 1);
  auto snapshot = core::Parse(Text("SELECT snapshot_json FROM workflow_revisions WHERE workflow_id = ?", {wf.id}));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["tasks"].size(), 2u);

  // A second decision on the same proposal loses.
  auto again = PlanProposals(st()).ApprovePlanProposal(p.id, 1, kProposalT2);
  // The caller still names revision 1, but the first approval moved the proposal to 2. A repeated
  // approval therefore cannot create a second workflow.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameIdentity(ErrRevisionConflict));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflows"), 1);
}

TEST_F(ProposalsTest, ApproveCarriesDraftLists) {
  WorkflowDraft d = PlanDraft();
  d.constraints = core::RawJSON(R"(["安全"])");
  d.completion_criteria = core::RawJSON(R"(["done"])");
  d.map_scope = core::RawJSON(R"({"slot":"real_map"})");
  auto p = PlanProposals(st()).SubmitPlanProposal("proj-1", "conv-1", d, "s", core::Json(), "", kProposalT1);
  ASSERT_TRUE(p);
  auto view = PlanProposals(st()).ApprovePlanProposal(p->id, 1, kProposalT2);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_EQ(core::RawText(view->workflow.approved_scope), "{}");
  EXPECT_EQ(core::RawText(view->workflow.constraints), R"(["安全"])");
  EXPECT_EQ(core::RawText(view->workflow.completion_criteria), R"(["done"])");
  EXPECT_EQ(core::RawText(view->workflow.map_scope), R"({"slot":"real_map"})");
}

TEST_F(ProposalsTest, ApproveUsesNewIdentifiersWhereStoredOnesAreTaken) {
  auto p = Submit();
  // A task and a subtask of an earlier workflow took two of the plan's ids.
  SeedWorkflow("wf-old", "proj-2", "completed");
  Exec(
      "INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, created_at, "
      "updated_at) VALUES ('task-a', 'wf-old', 0, 'r', 'g', 'completed', 'task:task-a', ?, ?)",
      {kProposalT0, kProposalT0});
  Exec(
      "INSERT INTO subtasks (id, task_id, position, kind, goal, status, created_at, updated_at) "
      "VALUES ('s1', 'task-a', 0, 'agent_step', 'g', 'completed', ?, ?)",
      {kProposalT0, kProposalT0});
  auto view = PlanProposals(st()).ApprovePlanProposal(p.id, 1, kProposalT2);
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_NE(view->tasks[0].id, "task-a");
  EXPECT_NE(view->subtasks[0].id, "s1");
  ASSERT_EQ(view->subtask_dependencies.size(), 1u);
  // The dependency has to follow the renamed subtask. If it still said s1, it would point at the
  // subtask of wf-old.
  EXPECT_EQ(view->subtask_dependencies[0].depends_on_subtask_id, view->subtasks[0].id);
}

TEST_F(ProposalsTest, CorruptedPlanFailsApprovalAndChangesNothing) {
  auto p = Submit();
  Exec("UPDATE plan_proposals SET structured_plan_json = '{\"goal\": \"g\", \"tasks\": [' WHERE id = ?", {p.id});
  // Taken after the plan was damaged. The second update below changes just the plan text, which
  // the footprint leaves out, so the same snapshot serves both attempts.
  std::string before = Footprint();
  auto r = PlanProposals(st()).ApprovePlanProposal(p.id, 1, kProposalT2);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("Plan Proposal 结构损坏: "));
  EXPECT_EQ(Footprint(), before);

  // A plan of the wrong shape is damaged too.
  Exec("UPDATE plan_proposals SET structured_plan_json = '{\"goal\": \"g\", \"tasks\": 5}' WHERE id = ?", {p.id});
  r = PlanProposals(st()).ApprovePlanProposal(p.id, 1, kProposalT2);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("Plan Proposal 结构损坏: "));
  EXPECT_EQ(Footprint(), before);
}

// Each case breaks one condition between submission and approval, which shows that approval checks
// the project, open workflows and the plan again and does not rely on what held at submission.
TEST_F(ProposalsTest, ApprovalRefusalsChangeNothing) {
  struct Case {
    const char* name;
    // Receives the fixture and the id of the ready proposal, and changes the store just before the
    // approval is tried.
    std::function<void(ProposalsTest&, const std::string&)> prepare;
    int64_t revision;
    core::Error want;
  };
  // The revision is 1, the current one, except in the stale case, which passes 2. A deleted
  // project gives ErrNoRows here, where a submission for a missing project gives ErrNotFound.
  const Case cases[] = {
      {"stale revision", [](ProposalsTest&, const std::string&) {}, 2, ErrRevisionConflict},
      {"project deactivated",
       [](ProposalsTest& t, const std::string&) { t.Exec("UPDATE projects SET is_active = 0 WHERE id = 'proj-1'"); }, 1,
       ErrProjectInactive},
      {"project archived",
       [](ProposalsTest& t, const std::string&) {
         t.Exec("UPDATE projects SET archived_at = ? WHERE id = 'proj-1'", {kProposalT1});
       },
       1, ErrProjectArchived},
      {"project row gone",
       [](ProposalsTest& t, const std::string&) { t.Exec("DELETE FROM projects WHERE id = 'proj-1'"); }, 1, ErrNoRows},
      {"open workflow", [](ProposalsTest& t, const std::string&) { t.SeedWorkflow("wf-open", "proj-1", "paused"); }, 1,
       ErrWorkflowExists},
      {"plan without tasks",
       [](ProposalsTest& t, const std::string& id) {
         t.Exec("UPDATE plan_proposals SET structured_plan_json = '{\"goal\":\"g\"}' WHERE id = ?", {id});
       },
       1, ErrInvalidState},
      {"plan breaking a draft rule",
       [](ProposalsTest& t, const std::string& id) {
         // The JSON is well formed and has the right shape, so the result is ErrInvalidState for
         // the empty role and not the message for a damaged plan.
         t.Exec(
             "UPDATE plan_proposals SET structured_plan_json = "
             "'{\"goal\":\"g\",\"tasks\":[{\"goal\":\"x\",\"required_role\":\"\"}]}' WHERE id = ?",
             {id});
       },
       1, ErrInvalidState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case on a new store, so an archived or deleted project from one case cannot
    // decide the result of the next. The old store is destroyed before SetUp opens another.
    ts_.reset();
    SetUp();
    auto p = Submit();
    c.prepare(*this, p.id);
    // Taken after prepare, so the case's own changes belong to the baseline and a difference can
    // come only from the approval.
    std::string before = Footprint();
    auto r = PlanProposals(st()).ApprovePlanProposal(p.id, c.revision, kProposalT2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), c.want)) << r.error().Message();
    EXPECT_EQ(Footprint(), before);
    // Pins the value itself as well: a refused approval uses up no revision, so a caller holding
    // revision 1 can try again once the cause is gone.
    EXPECT_EQ(Count("SELECT revision FROM plan_proposals WHERE id = ?", {p.id}), 1);
  }
}

TEST_F(ProposalsTest, ApproveUnknownProposal) {
  auto r = PlanProposals(st()).ApprovePlanProposal("plan-none", 1, kProposalT2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrNotFound));
}

}  // namespace
}  // namespace talveron::store
