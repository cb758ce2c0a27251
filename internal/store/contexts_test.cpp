#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace talveron::store {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

core::Time At(int64_t unix_seconds, int64_t nanos = 0) { return core::Time::FromUnix(unix_seconds, nanos); }

const core::Time kT0 = At(1797422400);

void Exec(const TestStore& ts, const std::string& sql, const std::vector<Arg>& args = {}) {
  auto s = ts.Raw();
  auto r = s.Exec(sql, args);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

// A second connection to the store's database that holds its write lock
// while it lives, with the store's own connection set not to wait for it:
// the store's next write fails at once with "database is locked".
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const TestStore& ts) {
    auto opened = other_.Open(ts.DatabasePath());
    EXPECT_TRUE(opened) << opened.error().Message();
    {
      auto s = ts.Raw();
      EXPECT_TRUE(s.Exec("PRAGMA busy_timeout = 0"));
    }
    session_.emplace(other_.Acquire());
    auto began = session_->Exec("BEGIN IMMEDIATE");
    EXPECT_TRUE(began) << began.error().Message();
  }
  ~WriteLockHolder() {
    if (session_) (void)session_->Exec("ROLLBACK");
    session_.reset();
    (void)other_.Close();
  }

 private:
  Database other_;
  std::optional<Session> session_;
};

// User "u1" with the active project A: conversations "cs-1" and "cs-2";
// workflow "wf-1" of "cs-1" with task "task-1" (context "task:task-1").
class ContextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = ts->CreateProject("u1", "A");
    ASSERT_TRUE(a) << a.error().Message();
    project_ = a->ID;
    for (const char* id : {"cs-1", "cs-2"}) {
      ChatSession c;
      c.ID = id;
      c.UserID = "u1";
      c.ProjectID = project_;
      c.CreatedAt = c.UpdatedAt = kT0;
      ASSERT_TRUE(ts->CreateChatSession(c));
    }
    Exec(ts,
         "INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, updated_at) "
         "VALUES ('wf-1', ?, 'cs-1', 'goal', 'running', ?, ?)",
         {project_, kT0, kT0});
    Exec(ts,
         "INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, created_at, "
         "updated_at) VALUES ('task-1', 'wf-1', 0, 'worker', 'goal', 'running', 'task:task-1', ?, ?)",
         {kT0, kT0});
  }

  void AddChat(const std::string& id, const std::string& session) {
    ChatMessage m;
    m.ID = id;
    m.SessionID = session;
    m.Message = core::Json{{"role", "user"}, {"content", "hi " + id}};
    m.CreatedAt = kT0;
    auto st = ts->AppendChatMessage(m);
    ASSERT_TRUE(st) << st.error().Message();
  }

  static ContextMessage NewContextMessage(std::string id = "") {
    ContextMessage m;
    m.ID = std::move(id);
    m.ContextID = "task:task-1";
    m.SessionID = "cs-1";
    m.TaskID = "task-1";
    m.AgentID = "agent-x";
    m.Message = core::Json{{"role", "assistant"}, {"content", ""}};
    return m;
  }

  ContextMessage WithProject(ContextMessage m) const {
    m.ProjectID = project_;
    return m;
  }

  static ContextSummary NewSummary(std::string session, std::string text, std::string covered = "") {
    ContextSummary c;
    c.SessionID = std::move(session);
    c.Summary = std::move(text);
    c.CoveredThroughMessageID = std::move(covered);
    return c;
  }

  TestStore ts = OpenTestStore();
  std::string project_;
};

// ---- context summaries ----

TEST_F(ContextsTest, ConversationSummaryLifecycle) {
  AddChat("msg-1", "cs-1");
  auto none = ts->GetContextSummaryBySession("cs-1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameIdentity(ErrNotFound));

  core::Time before = core::Time::Now();
  auto first = ts->SaveContextSummary(NewSummary("cs-1", "so far", "msg-1"), 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->ContextID, "leader:cs-1");
  EXPECT_EQ(first->ProjectID, project_);
  EXPECT_EQ(first->SessionID, "cs-1");
  EXPECT_EQ(first->TaskID, "");
  EXPECT_EQ(first->Summary, "so far");
  EXPECT_EQ(first->CoveredThroughMessageID, "msg-1");
  EXPECT_EQ(first->Revision, 1);
  EXPECT_GE(first->UpdatedAt, before);

  auto by_session = ts->GetContextSummaryBySession("cs-1");
  ASSERT_TRUE(by_session);
  EXPECT_EQ(by_session->Summary, "so far");

  // A second first save.
  auto again = ts->SaveContextSummary(NewSummary("cs-1", "other"), 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), ErrRevisionConflict));
  EXPECT_EQ(again.error().Message(), "首次保存 Context 摘要失败: 数据已被其他操作更新");

  // Later saves at the revision read; an empty boundary is accepted.
  auto second = ts->SaveContextSummary(NewSummary("cs-1", "more", ""), 1);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Revision, 2);
  EXPECT_EQ(second->Summary, "more");
  EXPECT_EQ(second->CoveredThroughMessageID, "");
  EXPECT_TRUE(ts->SaveContextSummary(NewSummary("cs-1", "stale"), 1).error().SameIdentity(ErrRevisionConflict));
  // No summary to update.
  EXPECT_TRUE(ts->SaveContextSummary(NewSummary("cs-2", "x"), 1).error().SameIdentity(ErrRevisionConflict));
  // Another conversation naming this context never updates it.
  ContextSummary foreign = NewSummary("cs-2", "hijack");
  foreign.ContextID = "leader:cs-1";
  EXPECT_TRUE(ts->SaveContextSummary(foreign, 2).error().SameIdentity(ErrRevisionConflict));
  EXPECT_EQ(ts->GetContextSummary("leader:cs-1")->Summary, "more");
}

TEST_F(ContextsTest, SummaryChecks) {
  AddChat("msg-2", "cs-2");
  Exec(ts,
       "INSERT INTO context_messages (id, context_id, project_id, session_id, task_id, message_json, created_at) "
       "VALUES ('msg-c1', 'task:task-1', ?, 'cs-1', 'task-1', '{}', ?)",
       {project_, kT0});

  auto unknown = ts->SaveContextSummary(NewSummary("cs-none", "x"), 0);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameIdentity(ErrNotFound));

  ContextSummary other_project = NewSummary("cs-1", "x");
  other_project.ProjectID = "proj-other";
  EXPECT_TRUE(ts->SaveContextSummary(other_project, 0).error().SameIdentity(ErrInvalidState));

  // A task summary must name the task's context (the default is the
  // conversation's).
  ContextSummary task_default = NewSummary("cs-1", "x");
  task_default.TaskID = "task-1";
  EXPECT_TRUE(ts->SaveContextSummary(task_default, 0).error().SameIdentity(ErrInvalidState));
  ContextSummary unknown_task = NewSummary("cs-1", "x");
  unknown_task.TaskID = "task-none";
  unknown_task.ContextID = "task:task-none";
  EXPECT_TRUE(ts->SaveContextSummary(unknown_task, 0).error().SameIdentity(ErrInvalidState));

  // The boundary message belongs to the summarised history.
  auto foreign = ts->SaveContextSummary(NewSummary("cs-1", "x", "msg-2"), 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "摘要边界消息不存在: 状态或状态迁移非法");
  EXPECT_TRUE(core::Is(foreign.error(), ErrInvalidState));
  ContextSummary chat_boundary_for_task = NewSummary("cs-1", "x", "msg-2");
  chat_boundary_for_task.TaskID = "task-1";
  chat_boundary_for_task.ContextID = "task:task-1";
  EXPECT_EQ(ts->SaveContextSummary(chat_boundary_for_task, 0).error().Message(),
            "摘要边界消息不存在: 状态或状态迁移非法");

  ContextSummary task_summary = NewSummary("cs-1", "task so far", "msg-c1");
  task_summary.TaskID = "task-1";
  task_summary.ContextID = "task:task-1";
  auto saved = ts->SaveContextSummary(task_summary, 0);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->TaskID, "task-1");
  EXPECT_EQ(saved->ProjectID, project_);
  EXPECT_EQ(saved->CoveredThroughMessageID, "msg-c1");

  auto missing = ts->GetContextSummary("task:none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameIdentity(ErrNotFound));
}

// A failing first insert is a conflict only when the row exists; a locked
// database is reported with its cause.
TEST_F(ContextsTest, FirstSavesReportDatabaseFailuresWithTheirCause) {
  {
    WriteLockHolder lock(ts);
    auto summary = ts->SaveContextSummary(NewSummary("cs-1", "x"), 0);
    ASSERT_FALSE(summary);
    EXPECT_FALSE(core::Is(summary.error(), ErrRevisionConflict));
    EXPECT_THAT(summary.error().Message(), StartsWith("首次保存 Context 摘要失败: "));
    EXPECT_THAT(summary.error().Message(), HasSubstr("database is locked"));

    auto memory = ts->SaveProjectMemory("u1", project_, "notes", 0);
    ASSERT_FALSE(memory);
    EXPECT_FALSE(core::Is(memory.error(), ErrRevisionConflict));
    EXPECT_THAT(memory.error().Message(), StartsWith("保存 Project Memory 失败: "));
    EXPECT_THAT(memory.error().Message(), HasSubstr("database is locked"));
  }
  // Nothing was written; once the lock is gone the first saves succeed.
  EXPECT_TRUE(ts->SaveContextSummary(NewSummary("cs-1", "x"), 0));
  EXPECT_TRUE(ts->SaveProjectMemory("u1", project_, "notes", 0));
}

// Reads of the checks that fail for another reason than a missing row keep
// their cause instead of reporting a refusal.
TEST_F(ContextsTest, FailedCheckReadsKeepTheirCause) {
  Exec(ts, "ALTER TABLE tasks RENAME TO tasks_gone");
  ContextSummary task_summary = NewSummary("cs-1", "x");
  task_summary.TaskID = "task-1";
  task_summary.ContextID = "task:task-1";
  auto summary = ts->SaveContextSummary(task_summary, 0);
  ASSERT_FALSE(summary);
  EXPECT_FALSE(core::Is(summary.error(), ErrInvalidState));
  EXPECT_THAT(summary.error().Message(), StartsWith("检查摘要 Task 失败: no such table: tasks"));
  Exec(ts, "ALTER TABLE tasks_gone RENAME TO tasks");

  Exec(ts, "ALTER TABLE projects RENAME TO projects_gone");
  auto memory = ts->SaveProjectMemory("u1", project_, "x", 0);
  ASSERT_FALSE(memory);
  EXPECT_FALSE(core::Is(memory.error(), ErrNotFound));
  EXPECT_THAT(memory.error().Message(), HasSubstr("no such table: projects"));
}

// ---- chat history after a summary ----

TEST_F(ContextsTest, ChatMessagesAfterACursor) {
  auto latest = ts->LatestChatMessageID("cs-1");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(*latest, "");

  AddChat("msg-1", "cs-1");
  AddChat("msg-2", "cs-1");
  AddChat("msg-3", "cs-1");
  AddChat("msg-4", "cs-2");
  latest = ts->LatestChatMessageID("cs-1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "msg-3");

  auto ids = [](const std::vector<ChatMessage>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.ID);
    return out;
  };
  auto all = ts->ListChatMessagesAfter("cs-1", "", 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"msg-1", "msg-2", "msg-3"}));
  EXPECT_EQ((*all)[0].Message->at("content"), "hi msg-1");
  auto after = ts->ListChatMessagesAfter("cs-1", "msg-1", 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids(*after), (std::vector<std::string>{"msg-2"}));
  auto end = ts->ListChatMessagesAfter("cs-1", "msg-3", 0);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

// ---- project memory ----

TEST_F(ContextsTest, ProjectMemory) {
  auto empty = ts->GetProjectMemory(project_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->ProjectID, project_);
  EXPECT_EQ(empty->Content, "");
  EXPECT_EQ(empty->Revision, 0);
  EXPECT_TRUE(empty->UpdatedAt.IsZero());
  EXPECT_EQ(core::Marshal(ToJson(*empty)),
            R"({"project_id":")" + project_ + R"(","content":"","revision":0,"updated_at":"0001-01-01T00:00:00Z"})");

  auto first = ts->SaveProjectMemory("u1", project_, "robots <3", 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Revision, 1);
  EXPECT_EQ(first->Content, "robots <3");
  EXPECT_FALSE(first->UpdatedAt.IsZero());
  auto again = ts->SaveProjectMemory("u1", project_, "other", 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameIdentity(ErrRevisionConflict));
  auto second = ts->SaveProjectMemory("u1", project_, "v2", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Revision, 2);
  EXPECT_EQ(ts->GetProjectMemory(project_)->Content, "v2");
  EXPECT_TRUE(ts->SaveProjectMemory("u1", project_, "stale", 1).error().SameIdentity(ErrRevisionConflict));

  EXPECT_TRUE(ts->GetProjectMemory("proj-none").error().SameIdentity(ErrNotFound));
}

TEST_F(ContextsTest, ProjectMemorySaveChecksTheProject) {
  auto inactive = ts->CreateProject("u1", "B");
  ASSERT_TRUE(inactive);
  auto archived = ts->CreateProject("u1", "C");
  ASSERT_TRUE(archived);
  ASSERT_TRUE(ts->ArchiveProject("u1", archived->ID, archived->Revision));

  struct Case {
    const char* name;
    std::string owner, project;
    const core::Error& want;
  };
  const std::vector<Case> cases = {
      {"another owner", "u2", project_, ErrNotFound},
      {"unknown project", "u1", "proj-none", ErrNotFound},
      {"archived", "u1", archived->ID, ErrProjectArchived},
      {"inactive", "u1", inactive->ID, ErrProjectInactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ts->SaveProjectMemory(c.owner, c.project, "x", 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(c.want)) << r.error().Message();
  }
  EXPECT_EQ(ts->GetProjectMemory(project_)->Revision, 0);
}

// ---- context messages ----

TEST_F(ContextsTest, AppendAndListContextMessages) {
  ContextMessage first = WithProject(NewContextMessage());
  first.RunID = "run-1";
  first.ArtifactRefs = {"artifact://a"};
  ASSERT_TRUE(ts->AppendContextMessage(first));
  ContextMessage second = WithProject(NewContextMessage("msg-9999999999999999999-ffffffffffffffff"));
  second.Metadata = R"({"k":1})";
  second.CreatedAt = kT0;
  ASSERT_TRUE(ts->AppendContextMessage(second));

  auto all = ts->ListContextMessagesAfter("task:task-1", "", 0);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  const ContextMessage& a = (*all)[0];
  EXPECT_THAT(a.ID, MatchesRegex("msg-[0-9]{19}-[0-9a-f]{16}"));
  EXPECT_EQ(a.ProjectID, project_);
  EXPECT_EQ(a.SessionID, "cs-1");
  EXPECT_EQ(a.AgentID, "agent-x");
  EXPECT_EQ(a.RunID, "run-1");
  EXPECT_EQ(a.ArtifactRefs, (std::vector<std::string>{"artifact://a"}));
  EXPECT_EQ(a.Metadata, "{}");
  EXPECT_FALSE(a.CreatedAt.IsZero());
  // An empty assistant message is kept here.
  EXPECT_EQ(*a.Message, (core::Json{{"role", "assistant"}, {"content", ""}}));
  const ContextMessage& b = (*all)[1];
  EXPECT_EQ(b.Metadata, R"({"k":1})");
  EXPECT_EQ(b.CreatedAt, kT0);
  EXPECT_TRUE(b.ArtifactRefs.empty());

  auto after = ts->ListContextMessagesAfter("task:task-1", a.ID, 0);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].ID, b.ID);
  auto limited = ts->ListContextMessagesAfter("task:task-1", "", 1);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ((*limited)[0].ID, a.ID);
  auto other = ts->ListContextMessagesAfter("task:other", "", 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  EXPECT_EQ(ts->ContextMessageExists("task:task-1", b.ID), true);
  EXPECT_EQ(ts->ContextMessageExists("task:other", b.ID), false);
  EXPECT_EQ(ts->ContextMessageExists("task:task-1", "msg-none"), false);
}

TEST_F(ContextsTest, AppendContextMessageChecks) {
  Exec(ts,
       "INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, updated_at) "
       "VALUES ('wf-2', ?, 'cs-2', 'goal', 'completed', ?, ?)",
       {project_, kT0, kT0});
  Exec(ts,
       "INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, created_at, "
       "updated_at) VALUES ('task-2', 'wf-2', 0, 'worker', 'goal', 'completed', 'task:task-2', ?, ?)",
       {kT0, kT0});

  ContextMessage no_record = WithProject(NewContextMessage());
  no_record.Message.reset();
  ContextMessage no_context = WithProject(NewContextMessage());
  no_context.ContextID = "";
  ContextMessage no_task = WithProject(NewContextMessage());
  no_task.TaskID = "";
  ContextMessage other_context = WithProject(NewContextMessage());
  other_context.ContextID = "task:task-2";
  ContextMessage other_project = NewContextMessage();
  other_project.ProjectID = "proj-other";
  // The workflow of task-2 belongs to cs-2.
  ContextMessage other_conversation = WithProject(NewContextMessage());
  other_conversation.TaskID = "task-2";
  other_conversation.ContextID = "task:task-2";
  for (const auto* m : {&no_record, &no_context, &no_task, &other_context, &other_project, &other_conversation}) {
    auto r = ts->AppendContextMessage(*m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << r.error().Message();
  }

  ContextMessage unknown_task = WithProject(NewContextMessage());
  unknown_task.TaskID = "task-none";
  EXPECT_TRUE(ts->AppendContextMessage(unknown_task).error().SameIdentity(ErrNotFound));

  ContextMessage not_object = WithProject(NewContextMessage());
  not_object.Message = core::Json("text");
  EXPECT_FALSE(ts->AppendContextMessage(not_object));

  ContextMessage dup = WithProject(NewContextMessage("msg-dup"));
  ASSERT_TRUE(ts->AppendContextMessage(dup));
  auto r = ts->AppendContextMessage(dup);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("写入 Task Context 消息失败: UNIQUE constraint failed"));

  auto all = ts->ListContextMessagesAfter("task:task-1", "", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(ContextsTest, ContextMessageReadRules) {
  // A stored null list reads back as an empty list; one bad row fails the
  // whole read.
  Exec(ts,
       "INSERT INTO context_messages (id, context_id, project_id, session_id, task_id, message_json, "
       "artifact_refs, created_at) VALUES ('msg-1', 'task:task-1', ?, 'cs-1', 'task-1', '{\"role\":\"user\"}', "
       "'null', ?)",
       {project_, kT0});
  auto ok = ts->ListContextMessagesAfter("task:task-1", "", 0);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_TRUE((*ok)[0].ArtifactRefs.empty());

  Exec(ts,
       "INSERT INTO context_messages (id, context_id, project_id, session_id, task_id, message_json, created_at) "
       "VALUES ('msg-2', 'task:task-1', ?, 'cs-1', 'task-1', 'not json', ?)",
       {project_, kT0});
  EXPECT_FALSE(ts->ListContextMessagesAfter("task:task-1", "", 0));
  auto before_bad = ts->ListContextMessagesAfter("task:task-1", "", 1);
  ASSERT_TRUE(before_bad);
  EXPECT_EQ(before_bad->size(), 1u);
}

// ---- JSON forms ----

TEST(ContextJsonTest, KeysInOrderWithEmptyOnesLeftOut) {
  ContextSummary s;
  s.ContextID = "leader:cs-1";
  s.ProjectID = "proj-1";
  s.SessionID = "cs-1";
  s.Summary = "sum";
  s.Revision = 3;
  s.UpdatedAt = At(1797422400, 500000000);
  EXPECT_EQ(core::Marshal(ToJson(s)),
            R"({"context_id":"leader:cs-1","project_id":"proj-1","conversation_id":"cs-1","summary":"sum",)"
            R"("covered_through_message_id":"","revision":3,"updated_at":"2026-12-16T12:00:00.5Z"})");
  s.TaskID = "task-1";
  EXPECT_THAT(core::Marshal(ToJson(s)), HasSubstr(R"("conversation_id":"cs-1","task_id":"task-1","summary")"));

  ContextMessage m;
  m.ID = "msg-1";
  m.ContextID = "task:t";
  m.ProjectID = "p";
  m.SessionID = "cs";
  m.TaskID = "t";
  m.Message = core::Json{{"role", "user"}, {"content", "hi"}};
  m.Metadata = "{}";
  m.CreatedAt = At(1797422400);
  EXPECT_EQ(core::Marshal(ToJson(m)),
            R"({"id":"msg-1","context_id":"task:t","project_id":"p","conversation_id":"cs","task_id":"t",)"
            R"("agent_id":"","message":{"role":"user","content":"hi"},"artifact_refs":[],"metadata":"{}",)"
            R"("created_at":"2026-12-16T12:00:00Z"})");
  m.RunID = "run-1";
  m.TraceID = "tr-1";
  EXPECT_THAT(core::Marshal(ToJson(m)), HasSubstr(R"("agent_id":"","run_id":"run-1","trace_id":"tr-1","message")"));
}

}  // namespace
}  // namespace talveron::store
