/*
 * Checks project creation, renaming, activation, archiving, modes, bindings, migration and JSON
 * form by calling the store's public methods and then looking at the returned record, the error
 * and the rows left behind. The tests that need a database open their own, so no active project or
 * revision carries over between them. Helpers reach the tables with plain SQL, both to count and
 * dump rows and to set up states directly, such as an archived row or a chosen update time. Order
 * matters within a test: an opened store holds just the inactive system default project, so the
 * first project created for an owner takes the active role and later ones stay inactive. Guarded
 * calls need the latest revision, which is why tests pass on the one returned by the previous
 * call.
 */
#include "internal/store/projects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/maps.h"
#include "internal/store/sql_testing.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/context.h"
#include "pkg/core/ids.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs one statement of test SQL; fails the test on error.
int64_t QueryInt(const TestStore& ts, const std::string& sql, const std::vector<Arg>& args = {}) {
  auto s = ts.Raw();
  // Starts at -1, which a COUNT can't return, so a query that delivers no row can't pass for a
  // count of zero.
  int64_t v = -1;
  auto r = s.QueryRow(sql, args, [&](const Row& row) {
    v = row.Int(0);
    return core::Ok();
  });
  // Both parts are needed: r is false when the query failed, *r when it succeeded without finding
  // a row.
  EXPECT_TRUE(r && *r) << sql;
  return v;
}

// Every project row, as text, for "nothing changed" comparisons.
std::string ProjectsDump(const TestStore& ts) {
  auto s = ts.Raw();
  std::string out;
  // The fixed order by id makes two dumps comparable as plain strings. The dump holds revision and
  // updated_at too, so a write that leaves name, mode and activity alone but raises the revision
  // still shows up as a difference.
  auto r = s.Query(std::string("SELECT ") + std::string(kProjectColumns) + " FROM projects ORDER BY id", {},
                   [&](const Row& row) {
                     out += core::Marshal(ToJson(scanProject(row))) + "\n";
                     return core::Ok();
                   });
  EXPECT_TRUE(r);
  return out;
}

// Counts across all owners, because the rule under test is one active project per database and not
// one per owner.
int64_t ActiveCount(const TestStore& ts) { return QueryInt(ts, "SELECT COUNT(*) FROM projects WHERE is_active = 1"); }

// Open work of the kinds that block activation and archiving.
void AddRun(const TestStore& ts, const std::string& project_id, const std::string& status) {
  // Inserts the row directly, so a run can start in whatever status the test names without passing
  // through earlier ones. The new id for each call lets one project hold several runs.
  sqltest::ExecSQL(ts,
                   "INSERT INTO run_sessions (id, project_id, chat_session_id, status, started_at, updated_at) "
                   "VALUES (?, ?, 'cs-1', ?, ?, ?)",
                   {core::NewID("run-"), project_id, status, core::Time::Now(), core::Time::Now()});
}
// Has the same signature as AddRun and AddWorkflow so that a case table can hold any of the three
// as a function pointer. Here project_id is the last column, so the arguments are bound in a
// different order than in the other two.
void AddInteraction(const TestStore& ts, const std::string& project_id, const std::string& status) {
  sqltest::ExecSQL(
      ts,
      "INSERT INTO interactions (id, session_id, type, status, created_at, project_id) VALUES (?, 'cs-1', 'question', "
      "?, ?, ?)",
      {core::NewID("ia-"), status, core::Time::Now(), project_id});
}
void AddWorkflow(const TestStore& ts, const std::string& project_id, const std::string& status) {
  sqltest::ExecSQL(ts,
                   "INSERT INTO workflows (id, project_id, conversation_id, goal, status, created_at, updated_at) "
                   "VALUES (?, ?, 'cs-1', 'goal', ?, ?, ?)",
                   {core::NewID("wf-"), project_id, status, core::Time::Now(), core::Time::Now()});
}

TEST(ProjectsDefault, EnsureCreatesDefaultProjectWithWorkspaceAndMaps) {
  auto ts = OpenTestStore();
  auto p = Projects(*ts).EnsureDefaultProject("u1");
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_EQ(p->id, "proj-default-u1");
  EXPECT_EQ(p->owner_id, "u1");
  EXPECT_EQ(p->name, "Default Project");
  EXPECT_TRUE(p->is_default);
  EXPECT_TRUE(p->is_active);  // no project was active
  EXPECT_EQ(p->mode, "development");
  EXPECT_EQ(p->revision, 2);  // created at 1, raised by the activation
  EXPECT_FALSE(p->archived_at);

  // The folder name is the project id, below "workspaces" in the directory of the test store.
  const fs::path root = ts.dir.path() / "workspaces" / "proj-default-u1";
  EXPECT_EQ(p->workspace_root, root.string());
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // st_mode also carries the file type bits; the mask leaves the nine permission bits, which must
  // give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Creating a project also creates its two maps. The checks by index rely on the list coming back
  // with real_map before simulation_map.
  auto maps = SemanticMaps(*ts).ListSemanticMaps(p->id);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 2u);
  EXPECT_EQ((*maps)[0].slot, "real_map");
  EXPECT_EQ((*maps)[1].slot, "simulation_map");
  for (const auto& m : *maps) {
    EXPECT_EQ(m.generation, 1);
    EXPECT_EQ(m.revision, 0);
    // A map at generation 1 must have a stored generation record to match, so the first generation
    // is written together with the map.
    auto g = SemanticMaps(*ts).GetMapGeneration(m.id, 1);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->reason, "initial");
  }

  // The second call writes nothing and returns the same record.
  const int64_t changes = QueryInt(ts, "SELECT total_changes()");
  auto again = Projects(*ts).EnsureDefaultProject("u1");
  ASSERT_TRUE(again);
  EXPECT_EQ(QueryInt(ts, "SELECT total_changes()"), changes);
  EXPECT_EQ(core::Marshal(ToJson(*again)), core::Marshal(ToJson(*p)));
}

TEST(ProjectsDefault, SystemDefaultProjectIsInactiveAndHasNoOwnerKey) {
  auto ts = OpenTestStore();
  // Opening the store has already created this project, as the count of 1 in
  // RefusesEmptyOwnerOrName shows, so this call returns the existing row.
  auto p = Projects(*ts).EnsureDefaultProject("");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "proj-default-system");
  // No project is active at this point, yet the system default project doesn't take the role; an
  // owner's default project would. Finding it active here would mean that every later first
  // project stays inactive.
  EXPECT_FALSE(p->is_active);
  EXPECT_TRUE(p->is_default);
  const auto j = ToJson(*p);
  EXPECT_FALSE(j.contains("owner_id"));
  EXPECT_FALSE(j.contains("archived_at"));
  EXPECT_FALSE(j.contains("runtime_profile_id"));
  EXPECT_EQ(ActiveCount(ts), 0);
}

TEST(ProjectsDefault, SecondOwnerStaysInactiveAndLaterEnsureActivatesWhenNoneActive) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(Projects(*ts).EnsureDefaultProject("u1"));
  auto u2 = Projects(*ts).EnsureDefaultProject("u2");
  ASSERT_TRUE(u2);
  EXPECT_FALSE(u2->is_active);
  // Still at the revision it was created with: only an activation would have raised it to 2, and
  // u1's project already holds the active role.
  EXPECT_EQ(u2->revision, 1);

  // With no active project left, ensuring again activates it.
  sqltest::ExecSQL(ts, "UPDATE projects SET is_active = 0");
  auto again = Projects(*ts).EnsureDefaultProject("u2");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_active);
  // The SQL above cleared is_active without touching the revision, so the step from 1 to 2 comes
  // from the activation alone.
  EXPECT_EQ(again->revision, 2);
}

TEST(ProjectsDefault, OwnerThatWouldLeaveTheWorkspacesFolderIsRefused) {
  auto ts = OpenTestStore();
  auto p = Projects(*ts).EnsureDefaultProject("../../x");
  ASSERT_FALSE(p);
  // Uses Is and not SameIdentity because the error carries a message in front of ErrInvalidState.
  EXPECT_TRUE(core::Is(p.error(), ErrInvalidState));
  // The text says that creating the project workspace failed; the cause follows the colon.
  EXPECT_THAT(p.error().what(), ::testing::StartsWith("创建 Project 工作区失败: "));
  EXPECT_FALSE(fs::exists(ts.dir.path() / "x"));
  // The refusal must leave no row behind, or a project would exist without its workspace folder.
  EXPECT_EQ(QueryInt(ts, "SELECT COUNT(*) FROM projects WHERE owner_id = '../../x'"), 0);
}

TEST(ProjectsCreate, ActiveOnlyWhenNoneActiveAndFieldsTrimmed) {
  auto ts = OpenTestStore();
  auto first = Projects(*ts).CreateProjectWithRuntimePreference("u1", "  Alpha \t", " prof ", " inst ");
  ASSERT_TRUE(first) << first.error().what();
  // "proj-" followed by a random (version 4) UUID: the third group has to start with 4. The counts
  // in braces need a POSIX or RE2 regex engine, as GoogleTest's own simple syntax has none.
  EXPECT_THAT(first->id, ::testing::MatchesRegex("proj-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_EQ(first->name, "Alpha");
  EXPECT_EQ(first->runtime_profile_id, "prof");
  EXPECT_EQ(first->preferred_runtime_installation_id, "inst");
  EXPECT_FALSE(first->is_default);
  EXPECT_TRUE(first->is_active);
  EXPECT_EQ(first->mode, "development");
  EXPECT_TRUE(fs::is_directory(ts.dir.path() / "workspaces" / first->id));
  auto maps = SemanticMaps(*ts).ListSemanticMaps(first->id);
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->size(), 2u);

  // Another owner's project while one is active stays inactive.
  auto second = Projects(*ts).CreateProject("u2", "Beta");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->is_active);
  EXPECT_EQ(second->revision, 1);
  EXPECT_EQ(ActiveCount(ts), 1);
}

TEST(ProjectsCreate, RefusesEmptyOwnerOrName) {
  auto ts = OpenTestStore();
  // Each pair breaks one condition: an empty owner with a good name, then a good owner with a name
  // that is empty only after trimming. Both give the same message, which says that neither
  // owner_id nor name may be empty.
  for (auto [owner, name] : std::vector<std::pair<std::string, std::string>>{{"", "x"}, {"u1", " \t "}}) {
    auto p = Projects(*ts).CreateProject(owner, name);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().what(), "Project owner_id 和 name 均不能为空");
  }
  EXPECT_EQ(QueryInt(ts, "SELECT COUNT(*) FROM projects"), 1);  // the system default project
}

TEST(ProjectsRead, GetActiveAndListFollowOwnerAndOrder) {
  auto ts = OpenTestStore();
  auto a = Projects(*ts).CreateProject("u1", "A");  // active
  auto b = Projects(*ts).CreateProject("u1", "B");
  auto c = Projects(*ts).CreateProject("u1", "C");
  auto other = Projects(*ts).CreateProject("u2", "O");
  ASSERT_TRUE(a && b && c && other);

  auto missing = Projects(*ts).GetProject("proj-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameIdentity(ErrNotFound));  // bare

  auto active = Projects(*ts).GetActiveProject("u1");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, a->id);
  // u2 does own a project, but an inactive one. The lookup must report ErrNotFound and not fall
  // back to it or to u1's active project.
  auto none = Projects(*ts).GetActiveProject("u2");  // the active project belongs to u1
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameIdentity(ErrNotFound));

  // Make the order by update time visible, then archive C.
  sqltest::ExecSQL(ts, "UPDATE projects SET updated_at = ? WHERE id = ?", {core::Time::FromUnix(1000), b->id});
  // C at 2000 is newer than B at 1000, so the full list must read A, C, B, although B was created
  // before C. A leads because it is active.
  sqltest::ExecSQL(ts, "UPDATE projects SET updated_at = ? WHERE id = ?", {core::Time::FromUnix(2000), c->id});
  sqltest::ExecSQL(ts, "UPDATE projects SET archived_at = ? WHERE id = ?", {core::Time::Now(), c->id});

  auto list = Projects(*ts).ListProjects("u1", false);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p.id);
  // With archived projects left out, C disappears and the others keep their order.
  EXPECT_THAT(ids, ElementsAre(a->id, b->id));
  auto all = Projects(*ts).ListProjects("u1", true);
  ASSERT_TRUE(all);
  ids.clear();
  for (const auto& p : *all) ids.push_back(p.id);
  EXPECT_THAT(ids, ElementsAre(a->id, c->id, b->id));
  ASSERT_TRUE((*all)[1].archived_at);
  EXPECT_TRUE(ToJson((*all)[1]).contains("archived_at"));

  // An owner without projects gets an empty list, unlike GetActiveProject, which answers
  // ErrNotFound when there is nothing to return.
  auto empty = Projects(*ts).ListProjects("nobody", true);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

TEST(ProjectsRename, GuardedUpdateAndItsRefusals) {
  auto ts = OpenTestStore();
  auto active = Projects(*ts).CreateProject("u1", "A");
  auto inactive = Projects(*ts).CreateProject("u1", "B");
  auto archived = Projects(*ts).CreateProject("u1", "C");
  ASSERT_TRUE(active && inactive && archived);
  // C was created while A was active, so it is now both archived and inactive. The case table
  // below relies on that.
  sqltest::ExecSQL(ts, "UPDATE projects SET archived_at = ? WHERE id = ?", {core::Time::Now(), archived->id});

  auto renamed = Projects(*ts).UpdateProjectName("u1", active->id, "  New name ", active->revision);
  ASSERT_TRUE(renamed) << renamed.error().what();
  EXPECT_EQ(renamed->name, "New name");
  EXPECT_EQ(renamed->revision, active->revision + 1);

  struct Case {
    std::string name;
    std::string owner;
    std::string id;
    int64_t revision;
    core::Error want;
  };
  // The "archived" row meets two refusals at once, inactive and archived, and expects the archived
  // one, which fixes their precedence. The "stale revision" row passes the value from before the
  // rename, which is still above 0; a 0 would be turned down earlier as an invalid argument.
  const std::vector<Case> cases = {
      {"inactive", "u1", inactive->id, inactive->revision, ErrProjectInactive},
      {"other owner", "u2", renamed->id, renamed->revision, ErrNotFound},
      {"missing", "u1", "proj-none", 1, ErrNotFound},
      {"stale revision", "u1", renamed->id, renamed->revision - 1, ErrRevisionConflict},
      {"archived", "u1", archived->id, archived->revision, ErrProjectArchived},
  };
  for (const auto& c : cases) {
    auto r = Projects(*ts).UpdateProjectName(c.owner, c.id, "x", c.revision);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameIdentity(c.want)) << c.name << ": " << r.error().what();
  }
  // The arguments are checked before the row is: the project has been renamed once, so revision 1
  // is out of date as well, and the blank name still gets the argument message and not
  // ErrRevisionConflict.
  for (auto [name, revision] : std::vector<std::pair<std::string, int64_t>>{{"  ", 1}, {"x", 0}}) {
    auto r = Projects(*ts).UpdateProjectName("u1", renamed->id, name, revision);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "Project name 和 revision 必须有效");
  }
  // None of the refused calls may have written anything, so name and revision are still those of
  // the one successful rename.
  auto unchanged = Projects(*ts).GetProject(renamed->id);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->name, "New name");
  EXPECT_EQ(unchanged->revision, renamed->revision);
}

TEST(ProjectsActivate, SwitchesTheSingleActiveProject) {
  auto ts = OpenTestStore();
  auto a = Projects(*ts).CreateProject("u1", "A");
  auto b = Projects(*ts).CreateProject("u2", "B");
  ASSERT_TRUE(a && b);

  auto same = Projects(*ts).ActivateProject("u1", a->id);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->is_active);
  EXPECT_EQ(same->revision, a->revision);  // already active: unchanged

  // The active role moves between owners here, from u1's project to u2's. Both rows change, so
  // both revisions go up by one, and a caller holding the old revision of either project gets a
  // conflict afterwards.
  auto activated = Projects(*ts).ActivateProject("u2", b->id);
  ASSERT_TRUE(activated) << activated.error().what();
  EXPECT_TRUE(activated->is_active);
  EXPECT_EQ(activated->revision, b->revision + 1);
  auto old = Projects(*ts).GetProject(a->id);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->is_active);
  EXPECT_EQ(old->revision, a->revision + 1);
  EXPECT_EQ(ActiveCount(ts), 1);

  // B is already active, so this also shows that ownership is checked before the shortcut for
  // active projects. The answer is ErrNotFound, the same as for an id that doesn't exist.
  auto foreign = Projects(*ts).ActivateProject("u1", b->id);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().SameIdentity(ErrNotFound));

  sqltest::ExecSQL(ts, "UPDATE projects SET archived_at = ? WHERE id = ?", {core::Time::Now(), a->id});
  auto archived = Projects(*ts).ActivateProject("u1", a->id);
  ASSERT_FALSE(archived);
  EXPECT_TRUE(archived.error().SameIdentity(ErrProjectArchived));
}

TEST(ProjectsActivate, OpenWorkOfTheActiveProjectBlocksTheSwitch) {
  struct Case {
    std::string name;
    // One of the Add helpers above, called with the store, the project id and the status.
    void (*add)(const TestStore&, const std::string&, const std::string&);
    std::string status;
    bool blocks;
  };
  // Pairs statuses that hold the active project in place with finished ones that must not.
  // Waiting, paused, cancelling and stopping work counts as open, since it has not ended yet.
  const std::vector<Case> cases = {
      {"pending interaction", AddInteraction, "pending", true},
      {"answered interaction", AddInteraction, "answered", false},
      {"queued run", AddRun, "queued", true},
      {"running run", AddRun, "running", true},
      {"waiting run", AddRun, "waiting_input", true},
      {"cancelling run", AddRun, "cancelling", true},
      {"completed run", AddRun, "completed", false},
      {"pending workflow", AddWorkflow, "pending", true},
      {"paused workflow", AddWorkflow, "paused", true},
      {"stopping workflow", AddWorkflow, "stopping", true},
      {"completed workflow", AddWorkflow, "completed", false},
  };
  for (const auto& c : cases) {
    // A new store for each case, because a switch that succeeds moves the active role and the
    // inserted work would otherwise still block the next case.
    auto ts = OpenTestStore();
    auto a = Projects(*ts).CreateProject("u1", "A");  // active
    auto b = Projects(*ts).CreateProject("u2", "B");
    ASSERT_TRUE(a && b);
    // The work belongs to A, the project being left. B, the target, has none.
    c.add(ts, a->id, c.status);
    const std::string before = ProjectsDump(ts);
    auto r = Projects(*ts).ActivateProject("u2", b->id);
    if (c.blocks) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().SameIdentity(ErrProjectHasActiveWork)) << c.name;
      // The refusal must come before A loses the active role or be rolled back with it; a changed
      // revision alone would already make the dumps differ.
      EXPECT_EQ(ProjectsDump(ts), before) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

TEST(ProjectsActivate, ConcurrentActivationsKeepOneActiveRow) {
  auto ts = OpenTestStore();
  std::vector<Project> projects;
  // Six projects for three owners: u0 gets P0 and P3, u1 gets P1 and P4, u2 gets P2 and P5. P0 is
  // active at first.
  for (int i = 0; i < 6; ++i) {
    auto p = Projects(*ts).CreateProject("u" + std::to_string(i % 3), "P" + std::to_string(i));
    ASSERT_TRUE(p);
    projects.push_back(*p);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int64_t> max_active{0};
  // Watches the table while the switches run, because the final count alone would miss a moment
  // with two active rows. Only this thread writes max_active, so comparing and then storing needs
  // no atomic exchange.
  std::thread watcher([&] {
    while (!stop) {
      int64_t n = ActiveCount(ts);
      if (n > max_active) max_active = n;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // The thread number shifts the starting point, so at each i the six threads aim at six
        // different projects. For t = 5 the targets run 5, 0, 1 and so on.
        const auto& p = projects[(t + i) % projects.size()];
        // No project has open work, so all 180 activations should succeed. Failures are counted
        // here and checked after the joins.
        if (!Projects(*ts).ActivateProject(p.owner_id, p.id)) ++failures;
      }
    });
  }
  // The workers are joined before stop is set, so the watcher covers all of their switches. Both
  // joins must be reached, since destroying a std::thread that is still joinable ends the program;
  // this is why no ASSERT stands between starting and joining.
  for (auto& w : workers) w.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  // The maximum starts at 0, so a value of 1 also shows that the watcher took at least one
  // reading.
  EXPECT_EQ(max_active, 1);
  EXPECT_EQ(ActiveCount(ts), 1);
}

TEST(ProjectsArchive, RefusalsComeInTheirOrder) {
  auto ts = OpenTestStore();
  auto def = Projects(*ts).EnsureDefaultProject("u1");
  auto p = Projects(*ts).CreateProject("u1", "P");
  ASSERT_TRUE(def && p);

  // Breaks two rules in one call, and the refusal for default projects has to win over the
  // revision conflict. The calls after it break one rule each.
  auto r = Projects(*ts).ArchiveProject("u1", def->id, 999);  // wrong revision too
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrDefaultProject));

  r = Projects(*ts).ArchiveProject("u1", p->id, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "revision 必须大于 0");

  r = Projects(*ts).ArchiveProject("u2", p->id, p->revision);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrNotFound));

  r = Projects(*ts).ArchiveProject("u1", p->id, p->revision + 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrRevisionConflict));

  // P is not active here, as u1's default project holds that role. Open work blocks archiving all
  // the same.
  AddRun(ts, p->id, "waiting_input");
  r = Projects(*ts).ArchiveProject("u1", p->id, p->revision);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameIdentity(ErrProjectHasActiveWork));
  sqltest::ExecSQL(ts, "UPDATE run_sessions SET status = 'completed'");

  auto archived = Projects(*ts).ArchiveProject("u1", p->id, p->revision);
  ASSERT_TRUE(archived) << archived.error().what();
  ASSERT_TRUE(archived->archived_at);
  EXPECT_FALSE(archived->is_active);
  EXPECT_EQ(archived->revision, p->revision + 1);

  // Archiving again succeeds with the stored record, whatever the revision.
  auto again = Projects(*ts).ArchiveProject("u1", p->id, 12345);
  ASSERT_TRUE(again);
  EXPECT_EQ(core::Marshal(ToJson(*again)), core::Marshal(ToJson(*archived)));
  // Archiving only marks the row; the workspace folder stays on disk.
  EXPECT_TRUE(fs::is_directory(archived->workspace_root));
}

TEST(ProjectsArchive, ActiveProjectHandsOverToTheOwnersDefaultProject) {
  auto ts = OpenTestStore();
  auto def = Projects(*ts).EnsureDefaultProject("u1");  // active first
  auto other = Projects(*ts).CreateProject("u1", "Other");
  auto p = Projects(*ts).CreateProject("u1", "P");
  ASSERT_TRUE(def && other && p);
  // Make "Other" the most recently updated: the default project still wins.
  sqltest::ExecSQL(ts, "UPDATE projects SET updated_at = ? WHERE id = ?",
                   {core::Time::Now().Add(std::chrono::hours(1)), other->id});
  auto activated = Projects(*ts).ActivateProject("u1", p->id);
  ASSERT_TRUE(activated);

  // Needs the revision returned by the activation, since p->revision is one behind by now.
  auto archived = Projects(*ts).ArchiveProject("u1", p->id, activated->revision);
  ASSERT_TRUE(archived) << archived.error().what();
  EXPECT_FALSE(archived->is_active);
  auto now_active = Projects(*ts).GetActiveProject("u1");
  ASSERT_TRUE(now_active);
  EXPECT_EQ(now_active->id, def->id);
  EXPECT_EQ(ActiveCount(ts), 1);
}

TEST(ProjectsArchive, ActiveProjectWithoutSuccessorIsRefusedAndNothingChanges) {
  auto ts = OpenTestStore();
  // Creating a project doesn't create the owner's default project, so u9 has no other project to
  // hand the active role to. The system default project exists but belongs to no owner and is not
  // taken as successor.
  auto p = Projects(*ts).CreateProject("u9", "Only");  // active, the owner's only project
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->is_active);
  const std::string before = ProjectsDump(ts);
  auto r = Projects(*ts).ArchiveProject("u9", p->id, p->revision);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrInvalidState));
  // Says that there is no project to switch to, followed by the text of the wrapped
  // ErrInvalidState about an illegal state or transition.
  EXPECT_EQ(r.error().what(), "没有可切换的 Project: 状态或状态迁移非法");
  // A refused archive must leave the project active and unarchived, with its revision as it was;
  // otherwise the database could end up with no active project.
  EXPECT_EQ(ProjectsDump(ts), before);
}

TEST(ProjectsMode, SetsModeOnTheActiveProjectOnly) {
  auto ts = OpenTestStore();
  auto active = Projects(*ts).CreateProject("u1", "A");
  auto inactive = Projects(*ts).CreateProject("u1", "B");
  ASSERT_TRUE(active && inactive);

  // The revision is right and the project active, so the unknown mode is the only reason for the
  // refusal.
  auto bad = Projects(*ts).SetProjectMode(active->id, "paused", active->revision);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameIdentity(ErrInvalidState));

  auto running = Projects(*ts).SetProjectMode(active->id, "running", active->revision);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->mode, "running");
  EXPECT_EQ(running->revision, active->revision + 1);

  struct Case {
    std::string name;
    std::string id;
    int64_t revision;
    core::Error want;
  };
  // The first row uses the revision from before the switch to "running", which is now one behind.
  // The second has a correct revision and fails on activity alone.
  const std::vector<Case> cases = {
      {"stale", active->id, active->revision, ErrRevisionConflict},
      {"inactive", inactive->id, inactive->revision, ErrProjectInactive},
      {"missing", "proj-none", 1, ErrNotFound},
  };
  for (const auto& c : cases) {
    auto r = Projects(*ts).SetProjectMode(c.id, "development", c.revision);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().SameIdentity(c.want)) << c.name << ": " << r.error().what();
  }
  // Leaves the revision alone, so running->revision still matches. The row is both inactive and
  // archived, and the call must report it as archived.
  sqltest::ExecSQL(ts, "UPDATE projects SET archived_at = ?, is_active = 0 WHERE id = ?",
                   {core::Time::Now(), active->id});
  auto archived = Projects(*ts).SetProjectMode(active->id, "development", running->revision);
  ASSERT_FALSE(archived);
  EXPECT_TRUE(archived.error().SameIdentity(ErrProjectArchived));
}

TEST(ProjectsBindings, ReplaceNormalisesAndRaisesRevision) {
  auto ts = OpenTestStore();
  auto p = Projects(*ts).CreateProject("u1", "A");
  ASSERT_TRUE(p);

  // A project without bindings gives two empty lists and no error, and they appear in JSON as []
  // and not as null or missing keys.
  auto empty = Projects(*ts).GetProjectBindings(p->id);
  ASSERT_TRUE(empty);
  EXPECT_EQ(core::Marshal(ToJson(*empty)), R"({"agent_ids":[],"skill_names":[]})");

  ProjectBindings in;
  // Trimming comes before removing duplicates: " b" and "b" become the same value, the empty
  // string is dropped, and sorting leaves a, b.
  in.agent_ids = {" b", "a", "", "b"};
  in.skill_names = {"zeta ", "\talpha", "  "};
  ASSERT_TRUE(Projects(*ts).ReplaceProjectBindings(core::Context::Background(), p->id, in));
  auto got = Projects(*ts).GetProjectBindings(p->id);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->agent_ids, ElementsAre("a", "b"));
  EXPECT_THAT(got->skill_names, ElementsAre("alpha", "zeta"));
  auto after = Projects(*ts).GetProject(p->id);
  ASSERT_TRUE(after);
  // Replacing both lists is one change, so the revision goes up by one and not once per list or
  // value.
  EXPECT_EQ(after->revision, p->revision + 1);

  // A replacement drops what it does not name.
  ASSERT_TRUE(Projects(*ts).ReplaceProjectBindings(core::Context::Background(), p->id, ProjectBindings{{"c"}, {}}));
  got = Projects(*ts).GetProjectBindings(p->id);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->agent_ids, ElementsAre("c"));
  // An empty list in the input clears what was stored; it doesn't mean "leave this list alone".
  EXPECT_THAT(got->skill_names, IsEmpty());
}

TEST(ProjectsBindings, MissingProjectAndCancelledContext) {
  auto ts = OpenTestStore();
  auto p = Projects(*ts).CreateProject("u1", "A");
  ASSERT_TRUE(p);
  auto missing = Projects(*ts).ReplaceProjectBindings(core::Context::Background(), "proj-none", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameIdentity(ErrNotFound));
  // Keeps an unknown project apart from one without bindings, which returns empty lists.
  auto get_missing = Projects(*ts).GetProjectBindings("proj-none");
  ASSERT_FALSE(get_missing);
  EXPECT_TRUE(get_missing.error().SameIdentity(ErrNotFound));

  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the call begins, so the result doesn't depend on timing.
  cancel();
  auto r = Projects(*ts).ReplaceProjectBindings(ctx, p->id, ProjectBindings{{"a"}, {"s"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled));
  auto got = Projects(*ts).GetProjectBindings(p->id);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->agent_ids, IsEmpty());
  // The unchanged revision shows that the cancelled call left no trace on the project row either.
  EXPECT_EQ(Projects(*ts).GetProject(p->id)->revision, p->revision);
}

TEST(ProjectsBindings, NormalizedBindings) {
  EXPECT_THAT(normalizedBindings({" b", "a", "", "b"}), ElementsAre("a", "b"));
  EXPECT_THAT(normalizedBindings({}), IsEmpty());
  EXPECT_THAT(normalizedBindings({" ", "\t"}), IsEmpty());
  // An uppercase B (0x42) sorts before a lowercase a (0x61), and B and b stay two values because
  // case is not folded.
  EXPECT_THAT(normalizedBindings({"B", "a", "b"}), ElementsAre("B", "a", "b"));  // byte order
}

TEST(ProjectsMigration, EveryOwnerGetsDefaultProjectAndOrphanConversationsMove) {
  auto ts = OpenTestStore();
  // u2 is inserted before u1 so that the later check can tell ascending owner order from insertion
  // order.
  sqltest::ExecSQL(ts, "INSERT INTO users (id, username, password_hash, created_at) VALUES ('u2', 'bob', 'h', ?)",
                   {core::Time::Now()});
  sqltest::ExecSQL(ts, "INSERT INTO users (id, username, password_hash, created_at) VALUES ('u1', 'amy', 'h', ?)",
                   {core::Time::Now()});
  // Covers the four situations: a known user without a project, a user found only in conversations
  // (u3 has no users row), a conversation that already has a project, and one with neither user
  // nor project.
  for (auto [id, user, project] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"cs-1", "u1", ""}, {"cs-2", "u3", ""}, {"cs-3", "u1", "proj-x"}, {"cs-4", "", ""}}) {
    sqltest::ExecSQL(
        ts, "INSERT INTO chat_sessions (id, user_id, created_at, updated_at, project_id) VALUES (?, ?, ?, ?, ?)",
        {id, user, core::Time::Now(), core::Time::Now(), project});
  }
  // Opening the store ran the migration before these rows existed; this second run has to pick
  // them up.
  ASSERT_TRUE(ts->Migrate());

  for (const std::string owner : {"u1", "u2", "u3"}) {
    auto p = Projects(*ts).GetProject("proj-default-" + owner);
    ASSERT_TRUE(p) << owner;
    EXPECT_TRUE(p->is_default);
  }
  auto system = Projects(*ts).GetProject("proj-default-system");
  ASSERT_TRUE(system);
  EXPECT_FALSE(system->is_active);
  // The first owner in ascending order became the active project.
  auto active = Projects(*ts).GetActiveProject("u1");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, "proj-default-u1");
  EXPECT_EQ(ActiveCount(ts), 1);

  auto project_of = [&](const std::string& id) {
    auto s = ts.Raw();
    std::string out;
    EXPECT_TRUE(s.QueryRow("SELECT project_id FROM chat_sessions WHERE id = ?", {id}, [&](const Row& row) {
      out = row.Text(0);
      return core::Ok();
    }));
    return out;
  };
  EXPECT_EQ(project_of("cs-1"), "proj-default-u1");
  EXPECT_EQ(project_of("cs-2"), "proj-default-u3");
  // Only conversations without a project are moved. This one keeps its value even though no
  // project with that id was created here.
  EXPECT_EQ(project_of("cs-3"), "proj-x");
  // Without a user there is no owner to assign it to, and it is not given to the system default
  // project.
  EXPECT_EQ(project_of("cs-4"), "");

  // A further start changes nothing.
  const std::string before = ProjectsDump(ts);
  ASSERT_TRUE(ts->Migrate());
  // Migrate runs at every start, so repeating it must not raise revisions, touch update times or
  // move the active role.
  EXPECT_EQ(ProjectsDump(ts), before);
}

TEST(ProjectsJson, KeysInOrderWithOmissions) {
  // runtime_profile_id and archived_at are left unset, so their keys must be missing, while
  // is_default is written although it is false.
  Project p;
  p.id = "proj-1";
  p.owner_id = "u1";
  p.name = "A";
  p.workspace_root = "/w/proj-1";
  p.is_default = false;
  p.mode = "running";
  p.is_active = true;
  p.preferred_runtime_installation_id = "inst";
  p.revision = 3;
  // 1797422400 seconds is noon UTC on 16 December 2026. The 500000000 nanoseconds print as ".5"
  // without trailing zeros, and the whole second in updated_at prints with no fraction at all.
  p.created_at = core::Time::FromUnix(1797422400, 500000000);
  p.updated_at = core::Time::FromUnix(1797422400);
  EXPECT_EQ(core::Marshal(ToJson(p)),
            R"({"id":"proj-1","owner_id":"u1","name":"A","workspace_root":"/w/proj-1","is_default":false,)"
            R"("mode":"running","is_active":true,"preferred_runtime_installation_id":"inst","revision":3,)"
            R"("created_at":"2026-12-16T12:00:00.5Z","updated_at":"2026-12-16T12:00:00Z"})");
}

}  // namespace
}  // namespace talveron::store
