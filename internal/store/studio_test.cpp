#include "internal/store/studio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "pkg/core/ids.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

core::Time At(int seconds) { return core::Time::FromUnix(1700000000 + seconds); }

// Records of a project written straight into the tables, so that each test
// controls times and statuses.
struct Studio {
  TestStore ts = OpenTestStore();

  void Exec(const std::string& sql, const std::vector<Arg>& args) {
    auto s = ts.Raw();
    auto r = s.Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().what();
  }
  Project NewProject(const std::string& owner, const std::string& name) {
    auto p = ts->CreateProject(owner, name);
    EXPECT_TRUE(p) << p.error().what();
    return p ? *p : Project{};
  }
  void Conversation(const std::string& id, const std::string& user, const std::string& project, core::Time updated,
                    bool archived = false) {
    Exec("INSERT INTO chat_sessions (id, user_id, project_id, title, archived_at, revision, created_at, updated_at) "
         "VALUES (?, ?, ?, 't', ?, 1, ?, ?)",
         {id, user, project, archived ? std::optional<core::Time>(updated) : std::nullopt, At(0), updated});
  }
  void Run(const std::string& id, const std::string& project, core::Time started,
           const std::string& status = "completed") {
    Exec("INSERT INTO run_sessions (id, project_id, chat_session_id, status, started_at, updated_at) "
         "VALUES (?, ?, 'cs-x', ?, ?, ?)",
         {id, project, status, started, started});
  }
  void Interaction(const std::string& id, const std::string& project, const std::string& status, core::Time created) {
    Exec("INSERT INTO interactions (id, session_id, type, status, created_at, project_id) "
         "VALUES (?, 'cs-x', 'question', ?, ?, ?)",
         {id, status, created, project});
  }
  void Execution(const std::string& id, const std::string& project, core::Time updated) {
    RobotExecution e;
    e.id = id;
    e.project_id = project;
    e.robot_id = "robot-1";
    e.skill_name = "pick";
    e.request_key = "req-" + id;
    e.status = "succeeded";
    e.revision = 1;
    e.created_at = updated;
    e.updated_at = updated;
    auto st = ts->SaveRobotExecution(e);
    ASSERT_TRUE(st) << st.error().what();
  }
  void Memory(const std::string& project, int64_t revision) {
    Exec("INSERT INTO project_memories (project_id, content, revision, updated_at) VALUES (?, 'm', ?, ?)",
         {project, revision, At(0)});
  }
  void JournalEvent(const std::string& project) {
    Event e;
    e.ID = core::NewID("evt-");
    e.ProjectID = project;
    e.Channel = "dialogue";
    e.Type = "message.created";
    e.Importance = "normal";
    e.Payload = "{}";
    e.Parent = "{}";
    e.Ts = core::Time::Now();
    auto st = ts->InsertEvent(e);
    ASSERT_TRUE(st) << st.error().what();
  }
};

template <typename T, typename F>
std::vector<std::string> Ids(const std::vector<T>& items, F id) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(id(item));
  return out;
}

TEST(StudioSnapshot, EmptyProjectHasEmptyListsAndZeroPositions) {
  Studio st;
  Project p = st.NewProject("u1", "empty");
  auto before = core::Time::Now();
  auto snap = st.ts->BuildStudioSnapshot("u1", p.ID, 0);
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_EQ(snap->Project.ID, p.ID);
  EXPECT_TRUE(snap->Conversations.empty());
  EXPECT_TRUE(snap->Runs.empty());
  EXPECT_TRUE(snap->PendingInteractions.empty());
  EXPECT_TRUE(snap->RobotExecutions.empty());
  EXPECT_EQ(snap->MemoryRevision, 0);
  EXPECT_EQ(snap->EventSequence, 0);
  EXPECT_GE(snap->CapturedAt, before);

  auto j = ToJson(
      *snap, [](const ChatSession& c) { return core::Json(c.ID); },
      [](const store::Interaction& i) { return core::Json(i.ID); });
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("project", "conversations", "runs", "pending_interactions", "robot_executions",
                                "memory_revision", "event_sequence", "captured_at"));
  for (const char* list : {"conversations", "runs", "pending_interactions", "robot_executions"}) {
    EXPECT_EQ(core::Marshal(j[list]), "[]") << list;
  }
  EXPECT_EQ(j["memory_revision"], 0);
  EXPECT_EQ(j["event_sequence"], 0);
}

TEST(StudioSnapshot, ReadsTheProjectsRecordsInOrder) {
  Studio st;
  Project p = st.NewProject("u1", "work");
  Project other = st.NewProject("u1", "other");

  st.Conversation("cs-old", "u1", p.ID, At(10));
  st.Conversation("cs-new", "u1", p.ID, At(30));
  st.Conversation("cs-archived", "u1", p.ID, At(40), /*archived=*/true);
  st.Conversation("cs-other", "u1", other.ID, At(50));

  st.Run("run-a", p.ID, At(5));
  st.Run("run-c", p.ID, At(20));
  st.Run("run-b", p.ID, At(20));
  st.Run("run-other", other.ID, At(60));

  st.Interaction("ia-late", p.ID, "pending", At(9));
  st.Interaction("ia-early", p.ID, "pending", At(3));
  st.Interaction("ia-answered", p.ID, "answered", At(1));
  st.Interaction("ia-other", other.ID, "pending", At(1));

  st.Execution("rex-1", p.ID, At(1));
  st.Execution("rex-3", p.ID, At(3));
  st.Execution("rex-2", p.ID, At(2));
  st.Execution("rex-other", other.ID, At(9));

  st.Memory(p.ID, 4);
  st.Memory(other.ID, 9);
  for (int i = 0; i < 3; ++i) st.JournalEvent(p.ID);
  for (int i = 0; i < 5; ++i) st.JournalEvent(other.ID);

  auto snap = st.ts->BuildStudioSnapshot("u1", p.ID, 100);
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_THAT(Ids(snap->Conversations, [](const ChatSession& c) { return c.ID; }), ElementsAre("cs-new", "cs-old"));
  EXPECT_THAT(Ids(snap->Runs, [](const RunSession& r) { return r.ID; }), ElementsAre("run-c", "run-b", "run-a"));
  EXPECT_THAT(Ids(snap->PendingInteractions, [](const store::Interaction& i) { return i.ID; }),
              ElementsAre("ia-early", "ia-late"));
  EXPECT_THAT(Ids(snap->RobotExecutions, [](const RobotExecution& e) { return e.id; }),
              ElementsAre("rex-3", "rex-2", "rex-1"));
  EXPECT_EQ(snap->RobotExecutions[0].skill_name, "pick");
  EXPECT_EQ(snap->MemoryRevision, 4);
  EXPECT_EQ(snap->EventSequence, 3);
  auto latest = st.ts->LatestProjectEventSequence(p.ID);
  ASSERT_TRUE(latest);
  EXPECT_EQ(snap->EventSequence, *latest);
}

TEST(StudioSnapshot, RunLimit) {
  Studio st;
  Project p = st.NewProject("u1", "busy");
  for (int i = 0; i < 105; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%03d", i);
    st.Run(std::string("run-") + id, p.ID, At(i));
    st.Execution(std::string("rex-") + id, p.ID, At(i));
  }
  for (int64_t limit : {0, -1}) {
    auto snap = st.ts->BuildStudioSnapshot("u1", p.ID, limit);
    ASSERT_TRUE(snap) << snap.error().what();
    ASSERT_EQ(snap->Runs.size(), 100u) << limit;
    EXPECT_EQ(snap->RobotExecutions.size(), 100u) << limit;
    EXPECT_EQ(snap->Runs.front().ID, "run-104");
    EXPECT_EQ(snap->Runs.back().ID, "run-005");
    EXPECT_EQ(snap->RobotExecutions.front().id, "rex-104");
  }
  auto two = st.ts->BuildStudioSnapshot("u1", p.ID, 2);
  ASSERT_TRUE(two);
  EXPECT_THAT(Ids(two->Runs, [](const RunSession& r) { return r.ID; }), ElementsAre("run-104", "run-103"));
  EXPECT_EQ(two->RobotExecutions.size(), 2u);
  auto all = st.ts->BuildStudioSnapshot("u1", p.ID, 500);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Runs.size(), 105u);
  EXPECT_EQ(all->RobotExecutions.size(), 105u);
}

TEST(StudioSnapshot, ProjectAccess) {
  Studio st;
  ASSERT_TRUE(st.ts->EnsureDefaultProject("u1"));  // the active project
  Project inactive = st.NewProject("u1", "idle");
  ASSERT_FALSE(inactive.IsActive);
  Project gone = st.NewProject("u1", "gone");
  ASSERT_TRUE(st.ts->ArchiveProject("u1", gone.ID, gone.Revision));

  auto ok = st.ts->BuildStudioSnapshot("u1", inactive.ID, 100);
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_FALSE(ok->Project.IsActive);

  auto archived = st.ts->BuildStudioSnapshot("u1", gone.ID, 100);
  ASSERT_FALSE(archived);
  EXPECT_TRUE(core::Is(archived.error(), ErrProjectArchived));

  for (auto [owner, id] : std::vector<std::pair<std::string, std::string>>{{"u2", inactive.ID}, {"u1", "proj-nope"}}) {
    auto r = st.ts->BuildStudioSnapshot(owner, id, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrNotFound)) << r.error().what();
  }
}

TEST(StudioSnapshot, UnreadableExecutionBodyFailsWholeSnapshot) {
  Studio st;
  Project p = st.NewProject("u1", "broken");
  st.Run("run-1", p.ID, At(1));
  st.Exec("INSERT INTO robot_executions (id, project_id, robot_id, request_key, status, revision, updated_at, body) "
          "VALUES ('rex-bad', ?, 'robot-1', 'k', 'running', 1, ?, 'not json')",
          {p.ID, At(1)});
  auto snap = st.ts->BuildStudioSnapshot("u1", p.ID, 100);
  ASSERT_FALSE(snap);
  EXPECT_THAT(snap.error().Message(), HasSubstr("解析 Snapshot Robot Execution 失败: "));
  // The transaction is gone: the connection serves the next operation.
  EXPECT_TRUE(st.ts->GetProject(p.ID));
}

// ---- ownership checks ----

struct Owned {
  Studio st;
  Project active;    // u1's active project
  Project inactive;  // u1's other project
  Project archived;  // u1's archived project
  Owned() {
    active = st.NewProject("u1", "active");
    inactive = st.NewProject("u1", "inactive");
    archived = st.NewProject("u1", "archived");
    auto a = st.ts->ArchiveProject("u1", archived.ID, archived.Revision);
    EXPECT_TRUE(a) << a.error().what();
    auto fresh = st.ts->GetProject(active.ID);
    EXPECT_TRUE(fresh && fresh->IsActive);
  }
};

TEST(StudioOwnership, ProjectChecks) {
  Owned o;
  struct Case {
    std::string name, user, project;
    const core::Error* owned;     // nullptr: success
    const core::Error* writable;  // nullptr: success
  };
  std::vector<Case> cases = {
      {"active", "u1", o.active.ID, nullptr, nullptr},
      {"inactive", "u1", o.inactive.ID, nullptr, &ErrProjectInactive},
      {"archived", "u1", o.archived.ID, &ErrProjectArchived, &ErrProjectArchived},
      {"other owner", "u2", o.active.ID, &ErrNotFound, &ErrNotFound},
      {"other owner archived", "u2", o.archived.ID, &ErrNotFound, &ErrNotFound},
      {"missing", "u1", "proj-missing", &ErrNotFound, &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto owned = o.st.ts->ProjectOwnedByUser(c.user, c.project);
    auto writable = o.st.ts->ProjectWritableByUser(c.user, c.project);
    if (c.owned) {
      ASSERT_FALSE(owned) << c.name;
      EXPECT_TRUE(core::Is(owned.error(), *c.owned)) << c.name << ": " << owned.error().what();
    } else {
      EXPECT_TRUE(owned) << c.name << ": " << owned.error().what();
    }
    if (c.writable) {
      ASSERT_FALSE(writable) << c.name;
      EXPECT_TRUE(core::Is(writable.error(), *c.writable)) << c.name << ": " << writable.error().what();
    } else {
      EXPECT_TRUE(writable) << c.name << ": " << writable.error().what();
    }
  }
}

TEST(StudioOwnership, ConversationChecks) {
  Owned o;
  o.st.Conversation("cs-ok", "u1", o.active.ID, At(1));
  o.st.Conversation("cs-archived", "u1", o.active.ID, At(1), /*archived=*/true);
  o.st.Conversation("cs-inactive", "u1", o.inactive.ID, At(1));
  o.st.Conversation("cs-gone", "u1", o.archived.ID, At(1));
  o.st.Conversation("cs-u2", "u2", o.active.ID, At(1));

  EXPECT_TRUE(o.st.ts->ConversationBelongsToProject("u1", o.active.ID, "cs-ok"));
  struct Case {
    std::string user, project, conversation;
  };
  for (const auto& c : std::vector<Case>{{"u1", o.inactive.ID, "cs-ok"},
                                         {"u2", o.active.ID, "cs-ok"},
                                         {"u1", o.active.ID, "cs-archived"},
                                         {"u1", o.inactive.ID, "cs-inactive"},
                                         {"u1", o.archived.ID, "cs-gone"},
                                         {"u2", o.active.ID, "cs-u2"},
                                         {"u1", o.active.ID, "cs-missing"}}) {
    auto r = o.st.ts->ConversationBelongsToProject(c.user, c.project, c.conversation);
    ASSERT_FALSE(r) << c.conversation;
    // Whatever the writability check answered, the caller sees not found.
    EXPECT_TRUE(core::Is(r.error(), ErrNotFound)) << c.conversation << ": " << r.error().what();
    EXPECT_EQ(r.error().Message(), ErrNotFound.Message()) << c.conversation;
  }
}

TEST(StudioOwnership, RunAndInteractionChecks) {
  Owned o;
  o.st.Run("run-active", o.active.ID, At(1));
  o.st.Run("run-inactive", o.inactive.ID, At(1));
  o.st.Run("run-archived", o.archived.ID, At(1));
  o.st.Interaction("ia-active", o.active.ID, "answered", At(1));
  o.st.Interaction("ia-inactive", o.inactive.ID, "pending", At(1));
  o.st.Interaction("ia-archived", o.archived.ID, "pending", At(1));

  struct Case {
    std::string user, project, suffix;
    const core::Error* want;
  };
  std::vector<Case> cases = {
      {"u1", o.active.ID, "active", nullptr},
      {"u1", o.inactive.ID, "inactive", nullptr},
      {"u1", o.archived.ID, "archived", &ErrProjectArchived},
      {"u2", o.active.ID, "active", &ErrNotFound},
      {"u1", o.inactive.ID, "active", &ErrNotFound},  // of another project
      {"u1", o.active.ID, "missing", &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto run = o.st.ts->RunBelongsToProject(c.user, c.project, "run-" + c.suffix);
    auto ia = o.st.ts->InteractionBelongsToProject(c.user, c.project, "ia-" + c.suffix);
    for (const auto* r : {&run, &ia}) {
      if (c.want) {
        ASSERT_FALSE(*r) << c.suffix << " in " << c.project;
        EXPECT_TRUE(core::Is(r->error(), *c.want)) << c.suffix << ": " << r->error().what();
      } else {
        EXPECT_TRUE(*r) << c.suffix << ": " << r->error().what();
      }
    }
  }
}

}  // namespace
}  // namespace talveron::store
