/*
 * Checks the runtime preference and scene reference operations of ProjectSimulation against a real
 * test store. Each test opens its own store, so revisions, active projects and unique keys do not
 * carry over from one test to the next. The preference tests create their rows through Projects
 * and read them back there, because a revision counts as much as the stored value. The scene
 * reference tests use project ids that have no row, which works because adding a reference does
 * not look up the project.
 */
#include "internal/store/project_simulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"
#include "internal/store/store_testing.h"
#include "pkg/core/clock.h"
#include "pkg/core/json.h"

namespace talveron::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A non-default project of the owner (inactive when another is active).
Project NewProject(const TestStore& ts, const std::string& owner, const std::string& name) {
  // The helper returns a value, and ASSERT macros work only in functions returning void. It
  // therefore records a failure with EXPECT and hands back an empty Project instead of
  // dereferencing the error.
  auto p = Projects(*ts).CreateProject(owner, name);
  EXPECT_TRUE(p) << p.error().what();
  return p ? *p : Project{};
}

// Archived; the owner's Default Project takes over the active role.
Project Archived(const TestStore& ts, const std::string& owner, const std::string& name) {
  // After this call some project holds the active role, so the one created next starts inactive.
  // ArchiveProject then has no need to find a successor for it.
  EXPECT_TRUE(Projects(*ts).EnsureDefaultProject(owner));
  Project p = NewProject(ts, owner, name);
  // The revision must be the one just read, or archiving answers ErrRevisionConflict.
  auto a = Projects(*ts).ArchiveProject(owner, p.id, p.revision);
  EXPECT_TRUE(a) << a.error().what();
  return a ? *a : p;
}

// Follows one project through four writes and counts the revision steps: the first raises it by
// one, the identical second leaves it, and the changed installation and the cleared one raise it
// by one each.
TEST(ProjectRuntimePreference, SetTrimsAndRaisesRevisionOnlyOnChange) {
  auto ts = OpenTestStore();
  Project p = NewProject(ts, "u1", "sim");

  auto set = ProjectSimulation(*ts).SetProjectRuntimePreference("u1", p.id, "  isaac \t", " inst-1 ");
  ASSERT_TRUE(set) << set.error().what();
  EXPECT_EQ(set->runtime_profile_id, "isaac");
  EXPECT_EQ(set->preferred_runtime_installation_id, "inst-1");
  EXPECT_EQ(set->revision, p.revision + 1);
  EXPECT_GE(set->updated_at, p.updated_at);

  // These are the trimmed forms of the values stored above, so this also shows that the comparison
  // is made with what the row holds and not with the raw input.
  auto same = ProjectSimulation(*ts).SetProjectRuntimePreference("u1", p.id, "isaac", "inst-1");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, set->revision);
  EXPECT_EQ(same->updated_at, set->updated_at);

  auto other = ProjectSimulation(*ts).SetProjectRuntimePreference("u1", p.id, "isaac", "inst-2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->revision, set->revision + 1);
  EXPECT_EQ(other->preferred_runtime_installation_id, "inst-2");

  // An empty installation clears it while the profile stays.
  auto cleared = ProjectSimulation(*ts).SetProjectRuntimePreference("u1", p.id, "isaac", "  ");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->runtime_profile_id, "isaac");
  EXPECT_EQ(cleared->preferred_runtime_installation_id, "");
  EXPECT_EQ(cleared->revision, other->revision + 1);
}

// Runs the four refusals against one store, then reads the valid project to show that none of them
// wrote to it.
TEST(ProjectRuntimePreference, SetRefusals) {
  auto ts = OpenTestStore();
  Project p = NewProject(ts, "u1", "sim");
  Project gone = Archived(ts, "u1", "old");

  auto blank = ProjectSimulation(*ts).SetProjectRuntimePreference("u1", p.id, " \t ", "inst-1");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "runtime_profile_id 不能为空");
  // The empty profile is a plain message error; callers cannot match it to ErrInvalidState.
  EXPECT_FALSE(core::Is(blank.error(), ErrInvalidState));

  // The project exists but belongs to u1, and the answer is the same as for the unknown id below.
  auto foreign = ProjectSimulation(*ts).SetProjectRuntimePreference("u2", p.id, "isaac", "inst-1");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(core::Is(foreign.error(), ErrNotFound));

  auto missing = ProjectSimulation(*ts).SetProjectRuntimePreference("u1", "proj-missing", "isaac", "inst-1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrNotFound));

  auto archived = ProjectSimulation(*ts).SetProjectRuntimePreference("u1", gone.id, "isaac", "inst-1");
  ASSERT_FALSE(archived);
  EXPECT_TRUE(core::Is(archived.error(), ErrProjectArchived));

  // The blank and foreign calls both named this project, so an unchanged revision and an empty
  // profile prove that they stopped before the UPDATE.
  auto unchanged = Projects(*ts).GetProject(p.id);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->revision, p.revision);
  EXPECT_EQ(unchanged->runtime_profile_id, "");
}

TEST(ProjectRuntimePreference, InactiveProjectAccepted) {
  auto ts = OpenTestStore();
  // The default project must come first: the first project created while none is active takes the
  // active role, and p would then fail the inactive assertion below.
  ASSERT_TRUE(Projects(*ts).EnsureDefaultProject("u1"));  // the active one
  Project p = NewProject(ts, "u1", "sim");
  ASSERT_FALSE(p.is_active);
  auto set = ProjectSimulation(*ts).SetProjectRuntimePreference("u1", p.id, "isaac", "inst-1");
  ASSERT_TRUE(set) << set.error().what();
  EXPECT_FALSE(set->is_active);
  EXPECT_EQ(set->runtime_profile_id, "isaac");
}

// The contrast to SetTrimsAndRaisesRevisionOnlyOnChange: the second call stores the same trimmed
// values and still counts, giving p.revision + 2.
TEST(ProjectRuntimePreference, RememberRaisesRevisionEveryCall) {
  auto ts = OpenTestStore();
  Project p = NewProject(ts, "u1", "sim");
  ASSERT_TRUE(ProjectSimulation(*ts).RememberProjectRuntimePreference(p.id, " isaac ", " inst-1 "));
  ASSERT_TRUE(ProjectSimulation(*ts).RememberProjectRuntimePreference(p.id, "isaac", "inst-1"));
  auto read = Projects(*ts).GetProject(p.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, p.revision + 2);
  EXPECT_EQ(read->runtime_profile_id, "isaac");
  EXPECT_EQ(read->preferred_runtime_installation_id, "inst-1");

  // An empty profile is stored as empty.
  ASSERT_TRUE(ProjectSimulation(*ts).RememberProjectRuntimePreference(p.id, "", "inst-2"));
  read = Projects(*ts).GetProject(p.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->runtime_profile_id, "");
  EXPECT_EQ(read->preferred_runtime_installation_id, "inst-2");
}

// Remember reports an archived project as ErrNotFound, where Set answers ErrProjectArchived.
TEST(ProjectRuntimePreference, RememberMissingOrArchivedIsNotFound) {
  auto ts = OpenTestStore();
  Project gone = Archived(ts, "u1", "old");
  for (const std::string& id : {gone.id, std::string("proj-missing")}) {
    auto st = ProjectSimulation(*ts).RememberProjectRuntimePreference(id, "isaac", "inst-1");
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(core::Is(st.error(), ErrNotFound)) << st.error().what();
  }
  auto read = Projects(*ts).GetProject(gone.id);
  ASSERT_TRUE(read);
  // The archived row keeps its revision, so the refused call matched no row at all.
  EXPECT_EQ(read->revision, gone.revision);
}

TEST(ProjectRuntimePreference, CountIncludesArchivedProjects) {
  auto ts = OpenTestStore();
  Project a = NewProject(ts, "u1", "a");
  // Project a was created first, so some project is already active and b starts inactive. That
  // matters below: u2 has no other project, and archiving an active b would fail for want of a
  // successor.
  Project b = NewProject(ts, "u2", "b");
  ASSERT_TRUE(ProjectSimulation(*ts).SetProjectRuntimePreference("u1", a.id, "isaac", "inst-1"));
  ASSERT_TRUE(ProjectSimulation(*ts).SetProjectRuntimePreference("u2", b.id, "isaac", "inst-1"));
  // Setting the preference raised the revision, so the one held in b is stale. Archiving with it
  // would answer ErrRevisionConflict.
  auto b2 = Projects(*ts).GetProject(b.id);
  ASSERT_TRUE(b2);
  ASSERT_TRUE(Projects(*ts).ArchiveProject("u2", b.id, b2->revision));

  auto n = ProjectSimulation(*ts).CountProjectsUsingRuntime("inst-1");
  ASSERT_TRUE(n) << n.error().what();
  // Two projects are counted although one is archived, and they belong to different owners.
  EXPECT_EQ(*n, 2);
  n = ProjectSimulation(*ts).CountProjectsUsingRuntime("inst-unused");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST(ProjectRuntimePreference, CountWorksWithoutMigrate) {
  auto ts = OpenTestStore();
  Project a = NewProject(ts, "u1", "a");
  ASSERT_TRUE(ProjectSimulation(*ts).RememberProjectRuntimePreference(a.id, "isaac", "inst-1"));
  // The store is closed before the same file is opened again, so the count below reads what was
  // written to disk.
  ASSERT_TRUE(ts->Close());
  // The command-line program opens the file without migrating it.
  auto reopened = Store::Open("sqlite", ts.DatabasePath(), ts.logger, core::SystemClock());
  ASSERT_TRUE(reopened) << reopened.error().what();
  // From here *ts refers to the reopened store, and the fixture owns it.
  ts.store = std::move(*reopened);
  auto n = ProjectSimulation(*ts).CountProjectsUsingRuntime("inst-1");
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ(*n, 1);
}

// Without the projects table the statement itself fails. The check looks for the operation's own
// prefix, which ends in ": " where the cause is appended.
TEST(ProjectRuntimePreference, CountOnDatabaseWithoutTableFails) {
  auto ts = OpenUnmigratedTestStore();
  auto n = ProjectSimulation(*ts).CountProjectsUsingRuntime("inst-1");
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(), HasSubstr("检查 Runtime 的 Project 偏好失败: "));
}

// Fills the three required fields and leaves the identifier, variant and time empty, so that the
// store's defaults apply unless a test sets them.
ProjectSceneReference Ref(const std::string& project, const std::string& scene, const std::string& version) {
  ProjectSceneReference r;
  r.project_id = project;
  r.catalog_scene_id = scene;
  r.scene_version = version;
  return r;
}

TEST(ProjectSceneReferences, AddFillsIdentifierAndTime) {
  auto ts = OpenTestStore();
  auto added = ProjectSimulation(*ts).AddProjectSceneReference(Ref("proj-1", "kitchen", "1.0.0"));
  ASSERT_TRUE(added) << added.error().what();
  EXPECT_TRUE(added->project_scene_id.starts_with("project-scene-"));
  // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(added->project_scene_id.size(), std::string("project-scene-").size() + 36);
  EXPECT_FALSE(added->added_at.IsZero());

  auto got = ProjectSimulation(*ts).GetProjectSceneReference("proj-1", added->project_scene_id);
  ASSERT_TRUE(got) << got.error().what();
  // Comparing the JSON text covers every field at once, and shows that the returned copy equals
  // the stored row.
  EXPECT_EQ(core::Marshal(ToJson(*got)), core::Marshal(ToJson(*added)));

  // A given identifier and time are kept.
  ProjectSceneReference given = Ref("proj-1", "garage", "2");
  given.project_scene_id = "scene-mine";
  given.default_variant_id = "night";
  // The time has a half-second part, 500000000 nanoseconds, to show that fractions survive
  // storage; it appears as "20.5Z" in the JSON below.
  given.added_at = core::Time::FromUnix(1700000000, 500000000);
  auto kept = ProjectSimulation(*ts).AddProjectSceneReference(given);
  ASSERT_TRUE(kept);
  got = ProjectSimulation(*ts).GetProjectSceneReference("proj-1", "scene-mine");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->added_at, given.added_at);
  EXPECT_EQ(got->default_variant_id, "night");
  EXPECT_EQ(core::Marshal(ToJson(*got)),
            R"({"project_scene_id":"scene-mine","project_id":"proj-1","catalog_scene_id":"garage",)"
            R"("scene_version":"2","default_variant_id":"night","added_at":"2023-11-14T22:13:20.5Z"})");
}

TEST(ProjectSceneReferences, IncompleteFieldsRefused) {
  auto ts = OpenTestStore();
  // Each entry leaves out a different required field.
  for (const auto& r : {Ref("", "s", "1"), Ref("p", "", "1"), Ref("p", "s", "")}) {
    auto added = ProjectSimulation(*ts).AddProjectSceneReference(r);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Message(), "Project 场景引用字段不完整");
  }
  // Two of the refused references named project "p", so an empty list shows that nothing was
  // stored for them.
  auto list = ProjectSimulation(*ts).ListProjectSceneReferences("p");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// The unique key spans project, scene and version together: repeating all three fails, while
// changing the version or the project is accepted.
TEST(ProjectSceneReferences, SameSceneVersionTwiceFails) {
  auto ts = OpenTestStore();
  ASSERT_TRUE(ProjectSimulation(*ts).AddProjectSceneReference(Ref("proj-1", "kitchen", "1")));
  auto dup = ProjectSimulation(*ts).AddProjectSceneReference(Ref("proj-1", "kitchen", "1"));
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().Message(), HasSubstr("保存 Project 场景引用失败: UNIQUE constraint failed"));
  EXPECT_TRUE(ProjectSimulation(*ts).AddProjectSceneReference(Ref("proj-1", "kitchen", "2")));
  EXPECT_TRUE(ProjectSimulation(*ts).AddProjectSceneReference(Ref("proj-2", "kitchen", "1")));
}

TEST(ProjectSceneReferences, ListNewestFirstTiesByIdentifier) {
  auto ts = OpenTestStore();
  auto t0 = core::Time::FromUnix(1700000000);
  // The references use different scenes because four entries of the same scene and version in one
  // project would break the unique constraint.
  auto add = [&](const std::string& id, const std::string& scene, core::Time at) {
    ProjectSceneReference r = Ref("proj-1", scene, "1");
    r.project_scene_id = id;
    r.added_at = at;
    ASSERT_TRUE(ProjectSimulation(*ts).AddProjectSceneReference(r));
  };
  // The insertion order differs from the expected order. ref-b is 500 ms after t0 and comes first,
  // ref-a and ref-c share t0 and are ordered by identifier, and ref-d is one second before t0 and
  // comes last.
  add("ref-c", "a", t0);
  add("ref-a", "b", t0);
  add("ref-b", "c", t0.Add(core::Duration(std::chrono::milliseconds(500))));
  add("ref-d", "d", t0.Add(core::Duration(std::chrono::seconds(-1))));
  // A reference of another project must be absent from the list below.
  ProjectSceneReference other = Ref("proj-2", "a", "1");
  ASSERT_TRUE(ProjectSimulation(*ts).AddProjectSceneReference(other));

  auto list = ProjectSimulation(*ts).ListProjectSceneReferences("proj-1");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.project_scene_id);
  EXPECT_THAT(ids, ElementsAre("ref-b", "ref-a", "ref-c", "ref-d"));
}

TEST(ProjectSceneReferences, ReferenceOfAnotherProjectNotFound) {
  auto ts = OpenTestStore();
  auto added = ProjectSimulation(*ts).AddProjectSceneReference(Ref("proj-1", "kitchen", "1"));
  ASSERT_TRUE(added);
  // The identifier is real but paired with the wrong project, so the lookup must not find it by
  // identifier alone.
  auto got = ProjectSimulation(*ts).GetProjectSceneReference("proj-2", added->project_scene_id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrNotFound));
}

}  // namespace
}  // namespace talveron::store
