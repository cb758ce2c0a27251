/*
 * Runs Contexts against a real SQLite test store and checks what is stored, what is refused and
 * which error comes back. The fixture gives every database test a new store with one user, an
 * active project, two conversations and a running task; the tests then go through the public calls
 * and use raw SQL only for states those calls would not produce or do not cover. Summaries and
 * project memory share one revision scheme: expected revision 0 creates, a later save must name
 * the stored revision, and a mismatch is a conflict. Message histories are read by id after an
 * exclusive cursor, so the ids chosen in the tests decide the order. The last test needs no store
 * and pins the JSON text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/contexts.h"
#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"

namespace talveron::store {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A second connection to the store's database that holds its write lock
// while it lives, with the store's own connection set not to wait for it:
// the store's next write fails at once with "database is locked".
class WriteLockHolder {
 public:
  // The order matters: the store's connection must stop waiting before the lock is taken, or its
  // next write could sit out its timeout instead of failing at once. BEGIN IMMEDIATE takes
  // SQLite's write lock right away, where a plain BEGIN would wait for the first write. EXPECT is
  // used because the ASSERT macros return from the function, which a constructor does not allow.
  explicit WriteLockHolder(const TestStore& ts) {
    auto opened = other_.Open(ts.DatabasePath());
    EXPECT_TRUE(opened) << opened.error().Message();
    {
      // The scope gives up the raw handle before the other connection starts its transaction.
      auto s = ts.Raw();
      EXPECT_TRUE(s.Exec("PRAGMA busy_timeout = 0"));
    }
    conn_.emplace(other_.Acquire());
    auto began = conn_->Exec("BEGIN IMMEDIATE");
    EXPECT_TRUE(began) << began.error().Message();
  }
  // Rolls back first so that the lock goes, then gives up the connection, and closes the database
  // last because the connection came from it. The busy timeout of 0 stays set on the store's
  // connection.
  ~WriteLockHolder() {
    if (conn_) (void)conn_->Exec("ROLLBACK");
    conn_.reset();
    (void)other_.Close();
  }

 private:
  Database other_;
  // Optional because a connection can only be acquired once other_ is open. It is declared after
  // other_, so it would also be destroyed before it.
  std::optional<Conn> conn_;
};

// User "u1" with the active project A: conversations "cs-1" and "cs-2";
// workflow "wf-1" of "cs-1" with task "task-1" (context "task:task-1").
class ContextsTest : public ::testing::Test {
 protected:
  // The project id is made by the store, so it is kept in project_ for the tests to use. Project
  // "A" is the user's first and is active without a further call;
  // ProjectMemorySaveChecksTheProject relies on later projects not being so.
  void SetUp() override {
    auto a = Projects(*ts_).CreateProject("u1", "A");
    ASSERT_TRUE(a) << a.error().Message();
    project_ = a->id;
    for (const char* id : {"cs-1", "cs-2"}) {
      ChatSession c;
      c.id = id;
      c.user_id = "u1";
      c.project_id = project_;
      c.created_at = c.updated_at = kT0;
      ASSERT_TRUE(Conversations(*ts_).CreateChatSession(c));
    }
    // The workflow ties the task to a project and a conversation, which the checks on task
    // messages compare against. This table names its column conversation_id, while
    // context_messages calls it session_id.
    sqltest::ExecSQL(ts_,
                     "INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, updated_at) "
                     "VALUES ('wf-1', ?, 'cs-1', 'goal', 'running', ?, ?)",
                     {project_, kT0, kT0});
    // The context_id stored here is the one a summary or message of task-1 has to name;
    // NewContextMessage uses the same text.
    sqltest::ExecSQL(
        ts_,
        "INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, created_at, "
        "updated_at) VALUES ('task-1', 'wf-1', 0, 'worker', 'goal', 'running', 'task:task-1', ?, ?)",
        {kT0, kT0});
  }

  // The caller picks the id because history is ordered and cut by id, not by the creation time,
  // which is kT0 for every message here. A failing ASSERT leaves only this helper, so the calling
  // test would go on.
  void AddChat(const std::string& id, const std::string& session) {
    ChatMessage m;
    m.id = id;
    m.session_id = session;
    m.message = core::Json{{"role", "user"}, {"content", "hi " + id}};
    m.created_at = kT0;
    auto st = Conversations(*ts_).AppendChatMessage(m);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Static, so it cannot see project_ and leaves project_id empty; WithProject fills it in. An
  // empty id asks the store to make one. The empty content is deliberate:
  // AppendAndListContextMessages checks that such a message is kept.
  static ContextMessage NewContextMessage(std::string id = "") {
    ContextMessage m;
    m.id = std::move(id);
    m.context_id = "task:task-1";
    m.conversation_id = "cs-1";
    m.task_id = "task-1";
    m.agent_id = "agent-x";
    m.message = core::Json{{"role", "assistant"}, {"content", ""}};
    return m;
  }

  ContextMessage WithProject(ContextMessage m) const {
    m.project_id = project_;
    return m;
  }

  // Leaves context_id, project_id and task_id empty, so a save falls back to "leader:" +
  // conversation id and the conversation's project.
  static ContextSummary NewSummary(std::string session, std::string text, std::string covered = "") {
    ContextSummary c;
    c.conversation_id = std::move(session);
    c.summary = std::move(text);
    c.covered_through_message_id = std::move(covered);
    return c;
  }

  // GoogleTest builds a new fixture object for each test, so each one starts from its own store
  // and no rows carry over.
  TestStore ts_ = OpenTestStore();
  std::string project_;
};

// ---- context summaries ----

TEST_F(ContextsTest, ConversationSummaryLifecycle) {
  // The boundary message has to exist before the save below, which names it as the last message
  // covered.
  AddChat("msg-1", "cs-1");
  auto none = Contexts(*ts_).GetContextSummaryBySession("cs-1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameIdentity(ErrNotFound));

  // Taken before the save, so the comparison further down shows that the store stamps updated_at
  // itself; the summary passed in leaves it unset.
  core::Time before = core::Time::Now();
  auto first = Contexts(*ts_).SaveContextSummary(NewSummary("cs-1", "so far", "msg-1"), 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->context_id, "leader:cs-1");
  EXPECT_EQ(first->project_id, project_);
  EXPECT_EQ(first->conversation_id, "cs-1");
  EXPECT_EQ(first->task_id, "");
  EXPECT_EQ(first->summary, "so far");
  EXPECT_EQ(first->covered_through_message_id, "msg-1");
  EXPECT_EQ(first->revision, 1);
  EXPECT_GE(first->updated_at, before);

  auto by_session = Contexts(*ts_).GetContextSummaryBySession("cs-1");
  ASSERT_TRUE(by_session);
  EXPECT_EQ(by_session->summary, "so far");

  // A second first save.
  auto again = Contexts(*ts_).SaveContextSummary(NewSummary("cs-1", "other"), 0);
  ASSERT_FALSE(again);
  // The conflict of a first save arrives with a text in front that names the operation, so it is
  // looked for with core::Is and the full message is pinned as well.
  EXPECT_TRUE(core::Is(again.error(), ErrRevisionConflict));
  EXPECT_EQ(again.error().Message(), "首次保存 Context 摘要失败: 数据已被其他操作更新");

  // Later saves at the revision read; an empty boundary is accepted.
  auto second = Contexts(*ts_).SaveContextSummary(NewSummary("cs-1", "more", ""), 1);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->revision, 2);
  EXPECT_EQ(second->summary, "more");
  // The save replaces the boundary along with the text: the "msg-1" of revision 1 is gone and not
  // carried over.
  EXPECT_EQ(second->covered_through_message_id, "");
  // The stored revision is now 2, so a save that still expects 1 is refused.
  EXPECT_TRUE(
      Contexts(*ts_).SaveContextSummary(NewSummary("cs-1", "stale"), 1).error().SameIdentity(ErrRevisionConflict));
  // No summary to update.
  EXPECT_TRUE(Contexts(*ts_).SaveContextSummary(NewSummary("cs-2", "x"), 1).error().SameIdentity(ErrRevisionConflict));
  // Another conversation naming this context never updates it.
  ContextSummary foreign = NewSummary("cs-2", "hijack");
  // Revision 2 is the current one of "leader:cs-1", so the refusal can only come from the
  // conversation not matching, not from a stale revision.
  foreign.context_id = "leader:cs-1";
  EXPECT_TRUE(Contexts(*ts_).SaveContextSummary(foreign, 2).error().SameIdentity(ErrRevisionConflict));
  EXPECT_EQ(Contexts(*ts_).GetContextSummary("leader:cs-1")->summary, "more");
}

TEST_F(ContextsTest, SummaryChecks) {
  // msg-2 exists, but in cs-2. That lets the boundary checks below tell a message of another
  // history from one that exists nowhere.
  AddChat("msg-2", "cs-2");
  // A message in the history of task-1, written directly. It serves as the valid boundary of the
  // task summary at the end of the test.
  sqltest::ExecSQL(
      ts_,
      "INSERT INTO context_messages (id, context_id, project_id, session_id, task_id, message_json, created_at) "
      "VALUES ('msg-c1', 'task:task-1', ?, 'cs-1', 'task-1', '{}', ?)",
      {project_, kT0});

  auto unknown = Contexts(*ts_).SaveContextSummary(NewSummary("cs-none", "x"), 0);
  ASSERT_FALSE(unknown);
  // An unknown conversation is reported as not found, whereas the mismatches below are invalid
  // states.
  EXPECT_TRUE(unknown.error().SameIdentity(ErrNotFound));

  ContextSummary other_project = NewSummary("cs-1", "x");
  other_project.project_id = "proj-other";
  EXPECT_TRUE(Contexts(*ts_).SaveContextSummary(other_project, 0).error().SameIdentity(ErrInvalidState));

  // A task summary must name the task's context (the default is the
  // conversation's).
  ContextSummary task_default = NewSummary("cs-1", "x");
  // With context_id left empty the default is "leader:cs-1", which differs from the task's
  // "task:task-1", so the save is refused.
  task_default.task_id = "task-1";
  EXPECT_TRUE(Contexts(*ts_).SaveContextSummary(task_default, 0).error().SameIdentity(ErrInvalidState));
  ContextSummary unknown_task = NewSummary("cs-1", "x");
  unknown_task.task_id = "task-none";
  unknown_task.context_id = "task:task-none";
  // A missing task counts as an invalid state here, while AppendContextMessage answers ErrNotFound
  // for one.
  EXPECT_TRUE(Contexts(*ts_).SaveContextSummary(unknown_task, 0).error().SameIdentity(ErrInvalidState));

  // The boundary message belongs to the summarised history.
  auto foreign = Contexts(*ts_).SaveContextSummary(NewSummary("cs-1", "x", "msg-2"), 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "摘要边界消息不存在: 状态或状态迁移非法");
  EXPECT_TRUE(core::Is(foreign.error(), ErrInvalidState));
  // Task and context fit together this time, so only the boundary is wrong: msg-2 is a chat
  // message and has no row in context_messages.
  ContextSummary chat_boundary_for_task = NewSummary("cs-1", "x", "msg-2");
  chat_boundary_for_task.task_id = "task-1";
  chat_boundary_for_task.context_id = "task:task-1";
  EXPECT_EQ(Contexts(*ts_).SaveContextSummary(chat_boundary_for_task, 0).error().Message(),
            "摘要边界消息不存在: 状态或状态迁移非法");

  // The accepted case: task, context and boundary all belong together. The project is left empty
  // and comes back filled from the conversation.
  ContextSummary task_summary = NewSummary("cs-1", "task so far", "msg-c1");
  task_summary.task_id = "task-1";
  task_summary.context_id = "task:task-1";
  auto saved = Contexts(*ts_).SaveContextSummary(task_summary, 0);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->task_id, "task-1");
  EXPECT_EQ(saved->project_id, project_);
  EXPECT_EQ(saved->covered_through_message_id, "msg-c1");

  auto missing = Contexts(*ts_).GetContextSummary("task:none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameIdentity(ErrNotFound));
}

// A failing first insert is a conflict only when the row exists; a locked
// database is reported with its cause.
TEST_F(ContextsTest, FirstSavesReportDatabaseFailuresWithTheirCause) {
  {
    // SQLite's write lock still lets other connections read, so the checks before the insert pass
    // and the failure comes from the write itself, as the prefix of the message shows.
    WriteLockHolder lock(ts_);
    auto summary = Contexts(*ts_).SaveContextSummary(NewSummary("cs-1", "x"), 0);
    ASSERT_FALSE(summary);
    EXPECT_FALSE(core::Is(summary.error(), ErrRevisionConflict));
    EXPECT_THAT(summary.error().Message(), StartsWith("首次保存 Context 摘要失败: "));
    EXPECT_THAT(summary.error().Message(), HasSubstr("database is locked"));

    auto memory = Contexts(*ts_).SaveProjectMemory("u1", project_, "notes", 0);
    ASSERT_FALSE(memory);
    EXPECT_FALSE(core::Is(memory.error(), ErrRevisionConflict));
    EXPECT_THAT(memory.error().Message(), StartsWith("保存 Project Memory 失败: "));
    EXPECT_THAT(memory.error().Message(), HasSubstr("database is locked"));
  }
  // Nothing was written; once the lock is gone the first saves succeed.
  EXPECT_TRUE(Contexts(*ts_).SaveContextSummary(NewSummary("cs-1", "x"), 0));
  // Both saves expect revision 0 again, so their success also proves that the failed attempts left
  // no row behind.
  EXPECT_TRUE(Contexts(*ts_).SaveProjectMemory("u1", project_, "notes", 0));
}

// Reads of the checks that fail for another reason than a missing row keep
// their cause instead of reporting a refusal.
TEST_F(ContextsTest, FailedCheckReadsKeepTheirCause) {
  // Renaming the table makes the task lookup fail as a query, which is different from finding no
  // row. Reporting an invalid state here would hide a broken database behind a refusal.
  sqltest::ExecSQL(ts_, "ALTER TABLE tasks RENAME TO tasks_gone");
  ContextSummary task_summary = NewSummary("cs-1", "x");
  task_summary.task_id = "task-1";
  task_summary.context_id = "task:task-1";
  auto summary = Contexts(*ts_).SaveContextSummary(task_summary, 0);
  ASSERT_FALSE(summary);
  EXPECT_FALSE(core::Is(summary.error(), ErrInvalidState));
  EXPECT_THAT(summary.error().Message(), StartsWith("检查摘要 Task 失败: no such table: tasks"));
  // Put back before the next step, so that the second half runs with only the projects table
  // missing.
  sqltest::ExecSQL(ts_, "ALTER TABLE tasks_gone RENAME TO tasks");

  sqltest::ExecSQL(ts_, "ALTER TABLE projects RENAME TO projects_gone");
  auto memory = Contexts(*ts_).SaveProjectMemory("u1", project_, "x", 0);
  ASSERT_FALSE(memory);
  EXPECT_FALSE(core::Is(memory.error(), ErrNotFound));
  EXPECT_THAT(memory.error().Message(), HasSubstr("no such table: projects"));
}

// ---- chat history after a summary ----

TEST_F(ContextsTest, ChatMessagesAfterACursor) {
  // A conversation without messages is a success with an empty id, which can be passed on as a
  // cursor meaning "from the start".
  auto latest = Contexts(*ts_).LatestChatMessageID("cs-1");
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(*latest, "");

  AddChat("msg-1", "cs-1");
  AddChat("msg-2", "cs-1");
  AddChat("msg-3", "cs-1");
  // The greatest id of all, but in the other conversation: without the filter on the conversation
  // the latest id of cs-1 would come out as msg-4 instead of msg-3.
  AddChat("msg-4", "cs-2");
  latest = Contexts(*ts_).LatestChatMessageID("cs-1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, "msg-3");

  auto ids = [](const std::vector<ChatMessage>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  };
  auto all = Contexts(*ts_).ListChatMessagesAfter("cs-1", "", 0);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"msg-1", "msg-2", "msg-3"}));
  EXPECT_EQ((*all)[0].message->at("content"), "hi msg-1");
  // The cursor itself is excluded, so msg-2 and msg-3 qualify and the limit of 1 keeps the lower
  // id, msg-2.
  auto after = Contexts(*ts_).ListChatMessagesAfter("cs-1", "msg-1", 1);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids(*after), (std::vector<std::string>{"msg-2"}));
  auto end = Contexts(*ts_).ListChatMessagesAfter("cs-1", "msg-3", 0);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

// ---- project memory ----

TEST_F(ContextsTest, ProjectMemory) {
  // Having no stored memory is not an error: the read succeeds with revision 0, which is just the
  // expected revision a first save needs.
  auto empty = Contexts(*ts_).GetProjectMemory(project_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->project_id, project_);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->revision, 0);
  EXPECT_TRUE(empty->updated_at.IsZero());
  EXPECT_EQ(core::Marshal(ToJson(*empty)),
            R"({"project_id":")" + project_ + R"(","content":"","revision":0,"updated_at":"0001-01-01T00:00:00Z"})");

  auto first = Contexts(*ts_).SaveProjectMemory("u1", project_, "robots <3", 0);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(first->content, "robots <3");
  EXPECT_FALSE(first->updated_at.IsZero());
  auto again = Contexts(*ts_).SaveProjectMemory("u1", project_, "other", 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameIdentity(ErrRevisionConflict));
  auto second = Contexts(*ts_).SaveProjectMemory("u1", project_, "v2", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 2);
  EXPECT_EQ(Contexts(*ts_).GetProjectMemory(project_)->content, "v2");
  EXPECT_TRUE(Contexts(*ts_).SaveProjectMemory("u1", project_, "stale", 1).error().SameIdentity(ErrRevisionConflict));

  // A project that does not exist is an error, unlike an existing project without memory.
  EXPECT_TRUE(Contexts(*ts_).GetProjectMemory("proj-none").error().SameIdentity(ErrNotFound));
}

TEST_F(ContextsTest, ProjectMemorySaveChecksTheProject) {
  // The user already has "A" as the active project, so "B" stays inactive and serves as the
  // inactive case below.
  auto inactive = Projects(*ts_).CreateProject("u1", "B");
  ASSERT_TRUE(inactive);
  auto archived = Projects(*ts_).CreateProject("u1", "C");
  ASSERT_TRUE(archived);
  ASSERT_TRUE(Projects(*ts_).ArchiveProject("u1", archived->id, archived->revision));

  struct Case {
    const char* name;
    std::string owner, project;
    // A reference, so every entry must name an error object that outlives the table; a temporary
    // would leave it dangling.
    const core::Error& want;
  };
  // Another owner gets the same answer as an unknown project, so the error does not reveal that
  // the project exists. For the archived project the archived error is the one reported, not the
  // inactive one.
  const std::vector<Case> cases = {
      {"another owner", "u2", project_, ErrNotFound},
      {"unknown project", "u1", "proj-none", ErrNotFound},
      {"archived", "u1", archived->id, ErrProjectArchived},
      {"inactive", "u1", inactive->id, ErrProjectInactive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Contexts(*ts_).SaveProjectMemory(c.owner, c.project, "x", 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(c.want)) << r.error().Message();
  }
  // Revision 0 shows that the attempt by "u2" on this project wrote nothing.
  EXPECT_EQ(Contexts(*ts_).GetProjectMemory(project_)->revision, 0);
}

// ---- context messages ----

TEST_F(ContextsTest, AppendAndListContextMessages) {
  ContextMessage first = WithProject(NewContextMessage());
  first.run_id = "run-1";
  first.artifact_refs = {"artifact://a"};
  ASSERT_TRUE(Contexts(*ts_).AppendContextMessage(first));
  // Made to sort last: generated ids carry nineteen digits after "msg-", and nineteen nines
  // followed by sixteen f's are the highest text of that form. So the generated id of the first
  // message always comes back at index 0.
  ContextMessage second = WithProject(NewContextMessage("msg-9999999999999999999-ffffffffffffffff"));
  second.metadata = R"({"k":1})";
  second.created_at = kT0;
  ASSERT_TRUE(Contexts(*ts_).AppendContextMessage(second));

  auto all = Contexts(*ts_).ListContextMessagesAfter("task:task-1", "", 0);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  const ContextMessage& a = (*all)[0];
  EXPECT_THAT(a.id, MatchesRegex("msg-[0-9]{19}-[0-9a-f]{16}"));
  EXPECT_EQ(a.project_id, project_);
  EXPECT_EQ(a.conversation_id, "cs-1");
  EXPECT_EQ(a.agent_id, "agent-x");
  EXPECT_EQ(a.run_id, "run-1");
  EXPECT_EQ(a.artifact_refs, (std::vector<std::string>{"artifact://a"}));
  EXPECT_EQ(a.metadata, "{}");
  EXPECT_FALSE(a.created_at.IsZero());
  // An empty assistant message is kept here.
  EXPECT_EQ(*a.message, (core::Json{{"role", "assistant"}, {"content", ""}}));
  const ContextMessage& b = (*all)[1];
  EXPECT_EQ(b.metadata, R"({"k":1})");
  EXPECT_EQ(b.created_at, kT0);
  EXPECT_TRUE(b.artifact_refs.empty());

  // Only the second message is left, since the one whose id is the cursor is not returned.
  auto after = Contexts(*ts_).ListContextMessagesAfter("task:task-1", a.id, 0);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, b.id);
  auto limited = Contexts(*ts_).ListContextMessagesAfter("task:task-1", "", 1);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ((*limited)[0].id, a.id);
  // An unknown context gives an empty list rather than an error.
  auto other = Contexts(*ts_).ListContextMessagesAfter("task:other", "", 0);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  EXPECT_EQ(Contexts(*ts_).ContextMessageExists("task:task-1", b.id), true);
  // The id exists, but the lookup is bound to the context, so under another context it counts as
  // absent.
  EXPECT_EQ(Contexts(*ts_).ContextMessageExists("task:other", b.id), false);
  EXPECT_EQ(Contexts(*ts_).ContextMessageExists("task:task-1", "msg-none"), false);
}

TEST_F(ContextsTest, AppendContextMessageChecks) {
  sqltest::ExecSQL(ts_,
                   "INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, updated_at) "
                   "VALUES ('wf-2', ?, 'cs-2', 'goal', 'completed', ?, ?)",
                   {project_, kT0, kT0});
  sqltest::ExecSQL(ts_,
                   "INSERT INTO tasks (id, workflow_id, position, required_role, goal, status, context_id, created_at, "
                   "updated_at) VALUES ('task-2', 'wf-2', 0, 'worker', 'goal', 'completed', 'task:task-2', ?, ?)",
                   {kT0, kT0});

  // Each message from here to other_conversation starts from a valid one and breaks a single
  // relation or required field, so each refusal points at its own check.
  ContextMessage no_record = WithProject(NewContextMessage());
  no_record.message.reset();
  ContextMessage no_context = WithProject(NewContextMessage());
  no_context.context_id = "";
  ContextMessage no_task = WithProject(NewContextMessage());
  no_task.task_id = "";
  // "task:task-2" is a real context, but not the one stored for task-1.
  ContextMessage other_context = WithProject(NewContextMessage());
  other_context.context_id = "task:task-2";
  ContextMessage other_project = NewContextMessage();
  other_project.project_id = "proj-other";
  // The workflow of task-2 belongs to cs-2.
  ContextMessage other_conversation = WithProject(NewContextMessage());
  // Task and context agree here; the message still names cs-1 while the workflow of task-2 belongs
  // to cs-2.
  other_conversation.task_id = "task-2";
  other_conversation.context_id = "task:task-2";
  for (const auto* m : {&no_record, &no_context, &no_task, &other_context, &other_project, &other_conversation}) {
    auto r = Contexts(*ts_).AppendContextMessage(*m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameIdentity(ErrInvalidState)) << r.error().Message();
  }

  ContextMessage unknown_task = WithProject(NewContextMessage());
  unknown_task.task_id = "task-none";
  EXPECT_TRUE(Contexts(*ts_).AppendContextMessage(unknown_task).error().SameIdentity(ErrNotFound));

  // Valid JSON, but a text and not an object. Only the refusal is checked, not which error it is.
  ContextMessage not_object = WithProject(NewContextMessage());
  not_object.message = core::Json("text");
  EXPECT_FALSE(Contexts(*ts_).AppendContextMessage(not_object));

  ContextMessage dup = WithProject(NewContextMessage("msg-dup"));
  ASSERT_TRUE(Contexts(*ts_).AppendContextMessage(dup));
  // Appending is not idempotent: a repeated id fails on the unique constraint and the stored
  // message stays as it was.
  auto r = Contexts(*ts_).AppendContextMessage(dup);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("写入 Task Context 消息失败: UNIQUE constraint failed"));

  auto all = Contexts(*ts_).ListContextMessagesAfter("task:task-1", "", 0);
  ASSERT_TRUE(all);
  // One row, the first "msg-dup": neither its repeat nor any refused append above added a message
  // to this context.
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(ContextsTest, ContextMessageReadRules) {
  // A stored null list reads back as an empty list; one bad row fails the
  // whole read.
  sqltest::ExecSQL(
      ts_,
      "INSERT INTO context_messages (id, context_id, project_id, session_id, task_id, message_json, "
      "artifact_refs, created_at) VALUES ('msg-1', 'task:task-1', ?, 'cs-1', 'task-1', '{\"role\":\"user\"}', "
      "'null', ?)",
      {project_, kT0});
  auto ok = Contexts(*ts_).ListContextMessagesAfter("task:task-1", "", 0);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_TRUE((*ok)[0].artifact_refs.empty());

  // The id sorts after msg-1, so the unreadable row is the second one a read meets.
  sqltest::ExecSQL(
      ts_,
      "INSERT INTO context_messages (id, context_id, project_id, session_id, task_id, message_json, created_at) "
      "VALUES ('msg-2', 'task:task-1', ?, 'cs-1', 'task-1', 'not json', ?)",
      {project_, kT0});
  EXPECT_FALSE(Contexts(*ts_).ListContextMessagesAfter("task:task-1", "", 0));
  // With a limit of 1 the read ends at msg-1 and does not reach the bad row, so it succeeds where
  // the full read fails.
  auto before_bad = Contexts(*ts_).ListContextMessagesAfter("task:task-1", "", 1);
  ASSERT_TRUE(before_bad);
  EXPECT_EQ(before_bad->size(), 1u);
}

// ---- JSON forms ----

TEST(ContextJsonTest, KeysInOrderWithEmptyOnesLeftOut) {
  ContextSummary s;
  s.context_id = "leader:cs-1";
  s.project_id = "proj-1";
  s.conversation_id = "cs-1";
  s.summary = "sum";
  s.revision = 3;
  // The second argument is in nanoseconds: 500000000 is half a second, written as ".5" without
  // trailing zeros.
  s.updated_at = At(1797422400, 500000000);
  // The empty task_id is missing from the text, while the equally empty covered_through_message_id
  // is written as "".
  EXPECT_EQ(core::Marshal(ToJson(s)),
            R"({"context_id":"leader:cs-1","project_id":"proj-1","conversation_id":"cs-1","summary":"sum",)"
            R"("covered_through_message_id":"","revision":3,"updated_at":"2026-12-16T12:00:00.5Z"})");
  s.task_id = "task-1";
  EXPECT_THAT(core::Marshal(ToJson(s)), HasSubstr(R"("conversation_id":"cs-1","task_id":"task-1","summary")"));

  ContextMessage m;
  m.id = "msg-1";
  m.context_id = "task:t";
  m.project_id = "p";
  m.conversation_id = "cs";
  m.task_id = "t";
  m.message = core::Json{{"role", "user"}, {"content", "hi"}};
  m.metadata = "{}";
  m.created_at = At(1797422400);
  // The empty agent_id is written but run_id and trace_id are left out. The message appears as a
  // nested object, whereas metadata stays a quoted text, and the key is conversation_id although
  // the column is session_id.
  EXPECT_EQ(core::Marshal(ToJson(m)),
            R"({"id":"msg-1","context_id":"task:t","project_id":"p","conversation_id":"cs","task_id":"t",)"
            R"("agent_id":"","message":{"role":"user","content":"hi"},"artifact_refs":[],"metadata":"{}",)"
            R"("created_at":"2026-12-16T12:00:00Z"})");
  m.run_id = "run-1";
  m.trace_id = "tr-1";
  // Once set, both ids take their declared places between agent_id and message.
  EXPECT_THAT(core::Marshal(ToJson(m)), HasSubstr(R"("agent_id":"","run_id":"run-1","trace_id":"tr-1","message")"));
}

}  // namespace
}  // namespace talveron::store
