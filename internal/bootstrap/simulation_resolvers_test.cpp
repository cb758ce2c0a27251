// The store-backed resolvers under the simulation FileStore and the runtime
// selection: a project's runtime state in its workspace, and a project that
// remembers only an installation gaining its profile once.
#include "internal/bootstrap/simulation_resolvers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/simulation/installation_service.h"
#include "internal/simulation/runtime_testing.h"
#include "internal/simulation/simulation_testing.h"
#include "internal/store/errors.h"
#include "internal/store/project_simulation.h"
#include "internal/store/projects.h"
#include "internal/store/store_testing.h"

namespace talveron::bootstrap {
namespace {

namespace fs = std::filesystem;

TEST(SimulationResolvers, ProjectStateLivesInTheWorkspace) {
  store::TestStore ts = store::OpenTestStore();
  auto project = store::Projects(*ts).CreateProject("owner-1", "Lab");
  ASSERT_TRUE(project) << project.error().Message();
  store::Projects projects(*ts);
  ProjectWorkspaceResolver workspaces(projects);
  // The file store points to the resolver and the resolver refers to projects, so they are
  // declared in this order and destroyed in reverse.
  simulation::FileStore files(&workspaces);

  simulation::ProjectRuntimeState state;
  state.project_id = project->id;
  state.runtime_installation_id = "lab-1";
  state.revision = 1;
  ASSERT_TRUE(files.SaveRuntimeState(state));
  EXPECT_TRUE(
      fs::is_regular_file(fs::path(project->workspace_root) / ".talveron" / "simulation" / "runtime-state.json"));
  auto loaded = files.LoadRuntimeState(project->id);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->runtime_installation_id, "lab-1");

  // The workspace is looked up through the resolver, and the store's error has to come through the
  // file store still recognisable to core::Is.
  auto unknown = files.LoadRuntimeState("no-such-project");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), store::ErrNotFound)) << unknown.error().Message();
}

TEST(SimulationResolvers, AnInstallationAloneGivesTheProjectItsProfileOnce) {
  simulation::testing::TempDir runtimes;
  // This manifest gives the catalog the installation "x", the id the project remembers below.
  runtimes.Write("x.yaml", simulation::testing::RemoteRuntimeManifest("x", "http://127.0.0.1:9"));
  auto catalog = simulation::ConfiguredRuntimeInstallations(runtimes.path().string());
  ASSERT_TRUE(catalog) << catalog.error().Message();
  store::TestStore ts = store::OpenTestStore();
  auto project = store::Projects(*ts).CreateProject("owner-1", "Lab");
  ASSERT_TRUE(project) << project.error().Message();
  // The empty profile sets up the case under test: a project that knows its installation but not
  // its profile.
  ASSERT_TRUE(store::ProjectSimulation(*ts).RememberProjectRuntimePreference(project->id, "", "x"));
  // Read after the preparing write, so that only the changes made by the selection are counted
  // from here.
  const int64_t revision = store::Projects(*ts).GetProject(project->id)->revision;

  store::Projects projects(*ts);
  store::ProjectSimulation simulation(*ts);
  ProjectSimulationResolver preferences(projects, simulation);
  simulation::ProjectRuntimeSelection selection(catalog->get(), &preferences);
  // Reading the preference also writes: the profile found through installation "x" is stored in
  // the project, which raises its revision by one.
  auto first = selection.Preference(project->id);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->runtime_profile_id, "native-mujoco");
  auto stored = store::Projects(*ts).GetProject(project->id);
  EXPECT_EQ(stored->runtime_profile_id, "native-mujoco");
  EXPECT_EQ(stored->preferred_runtime_installation_id, "x");
  EXPECT_EQ(stored->revision, revision + 1);
  // The profile is there now, so a second reading has nothing to fill in and the revision stays at
  // the same value. Without this, each reading would change the project.
  ASSERT_TRUE(selection.Preference(project->id));
  EXPECT_EQ(store::Projects(*ts).GetProject(project->id)->revision, revision + 1);

  // With neither a profile nor an installation named, the selection falls back to what the project
  // remembers.
  auto chosen = selection.Select(project->id, "", "");
  ASSERT_TRUE(chosen) << chosen.error().Message();
  EXPECT_EQ(chosen->installation_id, "x");
}

}  // namespace
}  // namespace talveron::bootstrap
