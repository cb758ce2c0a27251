/*
 * Checks the project snapshot and the ownership checks of ProjectAccess against a real, migrated
 * database in a temporary folder. StudioRows opens that database and writes records with chosen
 * times and statuses, some through plain SQL and some through the store's own operations. The
 * snapshot tests then build a snapshot and compare its order, filters, limits and errors. The
 * ownership tests start from Owned, which adds an active, an inactive and an archived project of
 * one user. Each test creates its own fixture, so no rows are shared between tests.
 */
#include "internal/store/studio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/store/conversations.h"
#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/events.h"
#include "internal/store/interactions.h"
#include "internal/store/project_access.h"
#include "internal/store/projects.h"
#include "internal/store/robot_executions.h"
#include "internal/store/robots.h"
#include "internal/store/runs.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/ids.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Offsets from one fixed instant: AtSecond(30) is 20 seconds later than AtSecond(10), whenever the
// test runs.
core::Time AtSecond(int seconds) { return core::Time::FromUnix(1700000000 + seconds); }

// Records of a project written straight into the tables, so that each test
// controls times and statuses.
struct StudioRows {
  TestStore ts = OpenTestStore();

  // The lease ends when this helper returns, so the test can call store operations right after it.
  // ASSERT_TRUE leaves only this helper: the test is marked as failed but goes on running.
  void Exec(const std::string& sql, const std::vector<Arg>& args) {
    auto s = ts.Raw();
    auto r = s.Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().what();
  }
  // Uses EXPECT because the ASSERT macros need a function returning void. On failure the caller
  // gets a default Project, so its later checks fail as well.
  Project NewProject(const std::string& owner, const std::string& name) {
    auto p = Projects(*ts).CreateProject(owner, name);
    EXPECT_TRUE(p) << p.error().what();
    return p ? *p : Project{};
  }
  // For an archived conversation the update time also serves as archived_at; otherwise archived_at
  // is NULL. Writing the row directly allows pairings such as a conversation of u2 in a project of
  // u1, which the ownership tests need.
  void Conversation(const std::string& id, const std::string& user, const std::string& project, core::Time updated,
                    bool archived = false) {
    Exec(
        "INSERT INTO chat_sessions (id, user_id, project_id, title, archived_at, revision, created_at, updated_at) "
        "VALUES (?, ?, ?, 't', ?, 1, ?, ?)",
        {id, user, project, archived ? std::optional<core::Time>(updated) : std::nullopt, AtSecond(0), updated});
  }
  // The start time also fills updated_at. The session 'cs-x' is only a placeholder: no test here
  // writes a conversation with that id.
  void Run(const std::string& id, const std::string& project, core::Time started,
           const std::string& status = "completed") {
    Exec(
        "INSERT INTO run_sessions (id, project_id, chat_session_id, status, started_at, updated_at) "
        "VALUES (?, ?, 'cs-x', ?, ?, ?)",
        {id, project, status, started, started});
  }
  // The values follow the order of the placeholders and not of the parameters, so the project is
  // bound last.
  void Interaction(const std::string& id, const std::string& project, const std::string& status, core::Time created) {
    Exec(
        "INSERT INTO interactions (id, session_id, type, status, created_at, project_id) "
        "VALUES (?, 'cs-x', 'question', ?, ?, ?)",
        {id, status, created, project});
  }
  // Saved through the store instead of by SQL, because the snapshot decodes the body column and
  // needs a body in the store's own encoding. Each id gets its own request key: "rex-1" gives
  // "req-rex-1".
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
    auto st = RobotExecutions(*ts).SaveRobotExecution(e);
    ASSERT_TRUE(st) << st.error().what();
  }
  void Memory(const std::string& project, int64_t revision) {
    Exec("INSERT INTO project_memories (project_id, content, revision, updated_at) VALUES (?, 'm', ?, ?)",
         {project, revision, AtSecond(0)});
  }
  // No sequence is set here. Tests read the resulting position back through the snapshot, for
  // example 3 after three events.
  void JournalEvent(const std::string& project) {
    Event e;
    e.id = core::NewID("evt-");
    e.project_id = project;
    e.channel = "dialogue";
    e.type = "message.created";
    e.importance = "normal";
    e.payload = "{}";
    e.parent = "{}";
    e.ts = core::Time::Now();
    auto st = Events(*ts).InsertEvent(e);
    ASSERT_TRUE(st) << st.error().what();
  }
};

// Keeps the order of the items, so comparing the result with ElementsAre checks the sorting as
// well as the membership.
template <typename T, typename F>
std::vector<std::string> Ids(const std::vector<T>& items, F id) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(id(item));
  return out;
}

TEST(StudioSnapshot, EmptyProjectHasEmptyListsAndZeroPositions) {
  StudioRows st;
  Project p = st.NewProject("u1", "empty");
  // Comparing this with captured_at works because OpenTestStore uses the system clock by default.
  // With a fixed test clock the later comparison would say nothing.
  auto before = core::Time::Now();
  auto snap = Studio(*st.ts).BuildStudioSnapshot("u1", p.id, 0);
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_EQ(snap->project.id, p.id);
  EXPECT_TRUE(snap->conversations.empty());
  EXPECT_TRUE(snap->runs.empty());
  EXPECT_TRUE(snap->pending_interactions.empty());
  EXPECT_TRUE(snap->robot_executions.empty());
  EXPECT_EQ(snap->memory_revision, 0);
  EXPECT_EQ(snap->event_sequence, 0);
  EXPECT_GE(snap->captured_at, before);

  // The views return bare ids, but with empty lists neither of them is called.
  auto j = ToJson(
      *snap, [](const ChatSession& c) { return core::Json(c.id); },
      [](const store::Interaction& i) { return core::Json(i.id); });
  // Iteration has to follow the order of insertion: sorted keys would put "captured_at" first and
  // fail the check.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("project", "conversations", "runs", "pending_interactions", "robot_executions",
                                "memory_revision", "event_sequence", "captured_at"));
  // Comparing the serialized text tells an empty array from null, which a check for emptiness
  // might accept.
  for (const char* list : {"conversations", "runs", "pending_interactions", "robot_executions"}) {
    EXPECT_EQ(core::Marshal(j[list]), "[]") << list;
  }
  EXPECT_EQ(j["memory_revision"], 0);
  EXPECT_EQ(j["event_sequence"], 0);
}

// Each list also gets a row in the other project whose time would put it first, so a lost project
// filter changes the result and not just its tail.
TEST(StudioSnapshot, ReadsTheProjectsRecordsInOrder) {
  StudioRows st;
  Project p = st.NewProject("u1", "work");
  Project other = st.NewProject("u1", "other");

  st.Conversation("cs-old", "u1", p.id, AtSecond(10));
  st.Conversation("cs-new", "u1", p.id, AtSecond(30));
  // Its update time is the latest in this project, so it would lead the list if archived
  // conversations were let in.
  st.Conversation("cs-archived", "u1", p.id, AtSecond(40), /*archived=*/true);
  st.Conversation("cs-other", "u1", other.id, AtSecond(50));

  st.Run("run-a", p.id, AtSecond(5));
  // run-c and run-b start at the same second, so only the descending id puts run-c ahead of run-b.
  st.Run("run-c", p.id, AtSecond(20));
  st.Run("run-b", p.id, AtSecond(20));
  st.Run("run-other", other.id, AtSecond(60));

  // The later interaction is inserted first, so insertion order would not pass for creation order.
  // The answered one is the earliest of the project and would come first if the status were
  // ignored.
  st.Interaction("ia-late", p.id, "pending", AtSecond(9));
  st.Interaction("ia-early", p.id, "pending", AtSecond(3));
  st.Interaction("ia-answered", p.id, "answered", AtSecond(1));
  st.Interaction("ia-other", other.id, "pending", AtSecond(1));

  st.Execution("rex-1", p.id, AtSecond(1));
  st.Execution("rex-3", p.id, AtSecond(3));
  st.Execution("rex-2", p.id, AtSecond(2));
  st.Execution("rex-other", other.id, AtSecond(9));

  // The other project has the higher revision, so a maximum over all projects would give 9 instead
  // of 4.
  st.Memory(p.id, 4);
  st.Memory(other.id, 9);
  // The other project gets more events, and gets them later, so a maximum over both projects could
  // not be 3.
  for (int i = 0; i < 3; ++i) st.JournalEvent(p.id);
  for (int i = 0; i < 5; ++i) st.JournalEvent(other.id);

  auto snap = Studio(*st.ts).BuildStudioSnapshot("u1", p.id, 100);
  ASSERT_TRUE(snap) << snap.error().what();
  EXPECT_THAT(Ids(snap->conversations, [](const ChatSession& c) { return c.id; }), ElementsAre("cs-new", "cs-old"));
  EXPECT_THAT(Ids(snap->runs, [](const RunSession& r) { return r.id; }), ElementsAre("run-c", "run-b", "run-a"));
  EXPECT_THAT(Ids(snap->pending_interactions, [](const store::Interaction& i) { return i.id; }),
              ElementsAre("ia-early", "ia-late"));
  EXPECT_THAT(Ids(snap->robot_executions, [](const RobotExecution& e) { return e.id; }),
              ElementsAre("rex-3", "rex-2", "rex-1"));
  // This field reaches the snapshot only through the decoded body, so it shows that more than the
  // id survives the round trip.
  EXPECT_EQ(snap->robot_executions[0].skill_name, "pick");
  EXPECT_EQ(snap->memory_revision, 4);
  EXPECT_EQ(snap->event_sequence, 3);
  // The snapshot's position must agree with the journal's own reader, since both describe the same
  // point for a client that follows events.
  auto latest = Events(*st.ts).LatestProjectEventSequence(p.id);
  ASSERT_TRUE(latest);
  EXPECT_EQ(snap->event_sequence, *latest);
}

// Writes 105 runs and 105 executions, five more than the default limit. The newest 100 are numbers
// 104 down to 5, which is why the last run returned is run-005.
TEST(StudioSnapshot, RunLimit) {
  StudioRows st;
  Project p = st.NewProject("u1", "busy");
  for (int i = 0; i < 105; ++i) {
    char id[16];
    // Zero padding keeps the order of the ids equal to the order of the numbers: 5 becomes "005",
    // which sorts before "010".
    std::snprintf(id, sizeof id, "%03d", i);
    st.Run(std::string("run-") + id, p.id, AtSecond(i));
    st.Execution(std::string("rex-") + id, p.id, AtSecond(i));
  }
  for (int64_t limit : {0, -1}) {
    auto snap = Studio(*st.ts).BuildStudioSnapshot("u1", p.id, limit);
    ASSERT_TRUE(snap) << snap.error().what();
    // ASSERT stops the test here on a wrong size, because front() and back() on an empty vector
    // would be undefined.
    ASSERT_EQ(snap->runs.size(), 100u) << limit;
    EXPECT_EQ(snap->robot_executions.size(), 100u) << limit;
    EXPECT_EQ(snap->runs.front().id, "run-104");
    EXPECT_EQ(snap->runs.back().id, "run-005");
    EXPECT_EQ(snap->robot_executions.front().id, "rex-104");
  }
  auto two = Studio(*st.ts).BuildStudioSnapshot("u1", p.id, 2);
  ASSERT_TRUE(two);
  EXPECT_THAT(Ids(two->runs, [](const RunSession& r) { return r.id; }), ElementsAre("run-104", "run-103"));
  EXPECT_EQ(two->robot_executions.size(), 2u);
  // A limit above the number of rows returns all of them, which also shows that 100 is a default
  // and not a cap.
  auto all = Studio(*st.ts).BuildStudioSnapshot("u1", p.id, 500);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->runs.size(), 105u);
  EXPECT_EQ(all->robot_executions.size(), 105u);
}

TEST(StudioSnapshot, ProjectAccess) {
  StudioRows st;
  // Created first so that "idle" is not the first project of u1; the Owned fixture shows that a
  // first project is the active one.
  ASSERT_TRUE(Projects(*st.ts).EnsureDefaultProject("u1"));  // the active project
  Project inactive = st.NewProject("u1", "idle");
  ASSERT_FALSE(inactive.is_active);
  Project gone = st.NewProject("u1", "gone");
  // Archiving takes the revision returned by the creation, so nothing may change the project in
  // between.
  ASSERT_TRUE(Projects(*st.ts).ArchiveProject("u1", gone.id, gone.revision));

  auto ok = Studio(*st.ts).BuildStudioSnapshot("u1", inactive.id, 100);
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_FALSE(ok->project.is_active);

  auto archived = Studio(*st.ts).BuildStudioSnapshot("u1", gone.id, 100);
  ASSERT_FALSE(archived);
  EXPECT_TRUE(core::Is(archived.error(), ErrProjectArchived));

  // The first pair names an existing project with the wrong owner, the second a project that does
  // not exist. Both must look the same to the caller.
  for (auto [owner, id] : std::vector<std::pair<std::string, std::string>>{{"u2", inactive.id}, {"u1", "proj-nope"}}) {
    auto r = Studio(*st.ts).BuildStudioSnapshot(owner, id, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrNotFound)) << r.error().what();
  }
}

// The bad row is inserted by SQL because Execution() would store a readable body. The run beside
// it is valid, so the test also shows that no partial snapshot is returned.
TEST(StudioSnapshot, UnreadableExecutionBodyFailsWholeSnapshot) {
  StudioRows st;
  Project p = st.NewProject("u1", "broken");
  st.Run("run-1", p.id, AtSecond(1));
  st.Exec(
      "INSERT INTO robot_executions (id, project_id, robot_id, request_key, status, revision, updated_at, body) "
      "VALUES ('rex-bad', ?, 'robot-1', 'k', 'running', 1, ?, 'not json')",
      {p.id, AtSecond(1)});
  auto snap = Studio(*st.ts).BuildStudioSnapshot("u1", p.id, 100);
  ASSERT_FALSE(snap);
  // The colon and space at the end show that the cause was attached to the decode message, and not
  // to the one for a failed query.
  EXPECT_THAT(snap.error().Message(), HasSubstr("解析 Snapshot Robot Execution 失败: "));
  // The transaction is gone: the connection serves the next operation.
  EXPECT_TRUE(Projects(*st.ts).GetProject(p.id));
}

// ---- ownership checks ----

struct Owned {
  // Must be declared before the projects: members are built in order, and the constructor body
  // needs an open store.
  StudioRows st;
  Project active;    // u1's active project
  Project inactive;  // u1's other project
  Project archived;  // u1's archived project
  // The order of creation matters, as the first project of a user becomes the active one and the
  // later ones do not.
  Owned() {
    active = st.NewProject("u1", "active");
    inactive = st.NewProject("u1", "inactive");
    archived = st.NewProject("u1", "archived");
    // The archived member was copied before this call, so its id stays usable while its revision
    // and archived_at are out of date.
    auto a = Projects(*st.ts).ArchiveProject("u1", archived.id, archived.revision);
    EXPECT_TRUE(a) << a.error().what();
    // Read again because the copy in active predates the other two creations and the archiving;
    // this confirms that it is still the active project.
    auto fresh = Projects(*st.ts).GetProject(active.id);
    EXPECT_TRUE(fresh && fresh->is_active);
  }
};

// Reading and writing rights differ in just one case: an inactive project passes the ownership
// check but refuses writes.
TEST(StudioOwnership, ProjectChecks) {
  Owned o;
  struct Case {
    std::string name, user, project;
    const core::Error* owned;     // nullptr: success
    const core::Error* writable;  // nullptr: success
  };
  // For another owner even an archived project is reported as not found, so ownership must be
  // decided before the archived state is revealed.
  std::vector<Case> cases = {
      {"active", "u1", o.active.id, nullptr, nullptr},
      {"inactive", "u1", o.inactive.id, nullptr, &ErrProjectInactive},
      {"archived", "u1", o.archived.id, &ErrProjectArchived, &ErrProjectArchived},
      {"other owner", "u2", o.active.id, &ErrNotFound, &ErrNotFound},
      {"other owner archived", "u2", o.archived.id, &ErrNotFound, &ErrNotFound},
      {"missing", "u1", "proj-missing", &ErrNotFound, &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto owned = ProjectAccess(*o.st.ts).ProjectOwnedByUser(c.user, c.project);
    auto writable = ProjectAccess(*o.st.ts).ProjectWritableByUser(c.user, c.project);
    if (c.owned) {
      // Stops before error() is called on a result that holds none.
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
  o.st.Conversation("cs-ok", "u1", o.active.id, AtSecond(1));
  o.st.Conversation("cs-archived", "u1", o.active.id, AtSecond(1), /*archived=*/true);
  o.st.Conversation("cs-inactive", "u1", o.inactive.id, AtSecond(1));
  o.st.Conversation("cs-gone", "u1", o.archived.id, AtSecond(1));
  o.st.Conversation("cs-u2", "u2", o.active.id, AtSecond(1));

  // The one accepted combination: the user owns both the project and the conversation, the project
  // is active and the conversation is open.
  EXPECT_TRUE(ProjectAccess(*o.st.ts).ConversationBelongsToProject("u1", o.active.id, "cs-ok"));
  struct Case {
    std::string user, project, conversation;
  };
  // Each case breaks the accepted combination in a different way: wrong project, wrong user,
  // archived conversation, inactive project, archived project, a conversation of u2 inside a
  // project of u1, and an id that was never written.
  for (const auto& c : std::vector<Case>{{"u1", o.inactive.id, "cs-ok"},
                                         {"u2", o.active.id, "cs-ok"},
                                         {"u1", o.active.id, "cs-archived"},
                                         {"u1", o.inactive.id, "cs-inactive"},
                                         {"u1", o.archived.id, "cs-gone"},
                                         {"u2", o.active.id, "cs-u2"},
                                         {"u1", o.active.id, "cs-missing"}}) {
    auto r = ProjectAccess(*o.st.ts).ConversationBelongsToProject(c.user, c.project, c.conversation);
    ASSERT_FALSE(r) << c.conversation;
    // Whatever the writability check answered, the caller sees not found.
    EXPECT_TRUE(core::Is(r.error(), ErrNotFound)) << c.conversation << ": " << r.error().what();
    // The text must match too, so that no added wording tells the caller which of the conditions
    // failed.
    EXPECT_EQ(r.error().Message(), ErrNotFound.Message()) << c.conversation;
  }
}

// Unlike conversations, runs and interactions of an inactive project are accepted, and an archived
// project is reported as archived to its owner.
TEST(StudioOwnership, RunAndInteractionChecks) {
  Owned o;
  o.st.Run("run-active", o.active.id, AtSecond(1));
  o.st.Run("run-inactive", o.inactive.id, AtSecond(1));
  o.st.Run("run-archived", o.archived.id, AtSecond(1));
  // Answered on purpose: the check must accept an interaction whatever its status, not just a
  // pending one.
  o.st.Interaction("ia-active", o.active.id, "answered", AtSecond(1));
  o.st.Interaction("ia-inactive", o.inactive.id, "pending", AtSecond(1));
  o.st.Interaction("ia-archived", o.archived.id, "pending", AtSecond(1));

  struct Case {
    std::string user, project, suffix;
    const core::Error* want;
  };
  // One suffix names both records: "active" stands for run-active and ia-active. Nothing was
  // written with the suffix "missing".
  std::vector<Case> cases = {
      {"u1", o.active.id, "active", nullptr},
      {"u1", o.inactive.id, "inactive", nullptr},
      {"u1", o.archived.id, "archived", &ErrProjectArchived},
      {"u2", o.active.id, "active", &ErrNotFound},
      {"u1", o.inactive.id, "active", &ErrNotFound},  // of another project
      {"u1", o.active.id, "missing", &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto run = ProjectAccess(*o.st.ts).RunBelongsToProject(c.user, c.project, "run-" + c.suffix);
    auto ia = ProjectAccess(*o.st.ts).InteractionBelongsToProject(c.user, c.project, "ia-" + c.suffix);
    // Looping over pointers to both results requires the two checks to return the same type; they
    // must also agree on the outcome of every case.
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
