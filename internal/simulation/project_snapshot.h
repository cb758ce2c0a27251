// The project simulation snapshot: one record of which installation serves a
// project and whether it answers, the profiles and scenes on offer, the
// active scene instance with its robots and evaluation, and, when the
// runtime can no longer vouch for the recorded instance, why (a recovery
// code; the instance is then shown as recorded and counts as interrupted).
//
// Building it probes the runtimes (each call bounded by the runtime client's
// limit), records the observed installation statuses and follows the
// runtime in the project's state file: last_instance is rewritten only when
// the runtime reports another generation or state. An interrupted instance
// never changes the state file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/robotruntime/records/virtual_robot.h"
#include "internal/simulation/file_store.h"
#include "internal/simulation/installation.h"
#include "internal/simulation/runtime_bundle.h"
#include "internal/simulation/scene_catalog.h"
#include "internal/simulation/scene_document.h"
#include "internal/simulation/wire.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/json_fwd.h"
#include "pkg/core/timeutil.h"

namespace talveron::simulation {

class RuntimeRegistry;
class RuntimeSupervisor;
class RuntimeInstallationCatalog;
class ProjectRuntimeLifecycle;
class ProjectRuntimeSelection;

// The recovery codes, in the order in which they are tested.
inline constexpr const char* kRecoveryInstallationMissing = "runtime_installation_missing";
inline constexpr const char* kRecoveryProfileMissing = "runtime_profile_missing";
inline constexpr const char* kRecoveryRuntimeOffline = "runtime_offline";
inline constexpr const char* kRecoveryInstanceMismatch = "instance_mismatch";
inline constexpr const char* kRecoveryInstanceMissing = "instance_missing";
inline constexpr const char* kRecoveryGenerationRegressed = "generation_regressed";
// The derived state of every recovery finding.
inline constexpr const char* kDerivedStateInterrupted = "interrupted";

// Why the recorded instance is interrupted; JSON keys in this order.
struct RecoveryInfo {
  std::string code;
  std::string derived_state;  // always "interrupted"
  std::string message;
  std::string runtime_profile_id;    // omitted when empty
  std::string instance_id;           // omitted when empty
  std::string last_known_state;      // omitted when empty
  core::Time last_known_updated_at;  // always written (year 1 without a last instance)
  core::Time observed_at;
};
core::Json ToJson(const RecoveryInfo& rec);

// JSON keys in this order; lists that received no entry are written as null.
struct ProjectSimulationSnapshot {
  std::string project_id;
  int64_t revision = 0;
  std::optional<RuntimeInstallationView> runtime_installation;  // omitted when absent
  std::vector<RuntimeProfile> profiles;
  std::vector<RuntimeInfo> runtimes;
  std::vector<SceneDescriptor> scenes;
  std::vector<SceneDocument> scene_documents;  // filled by the HTTP API
  std::vector<RuntimeBundle> runtime_bundles;  // filled by the HTTP API
  std::optional<SceneInstance> instance;       // omitted when absent
  std::vector<robotruntime::VirtualRobotDescriptor> robots;
  std::string catalog_scene_id;                               // omitted when empty
  std::string scene_version;                                  // omitted when empty
  std::string variant_id;                                     // omitted when empty
  std::optional<EvaluationDescriptor> evaluation_descriptor;  // omitted when absent
  std::optional<SceneEvaluation> evaluation;                  // omitted when absent
  std::string recovery;                                       // omitted when empty
  std::optional<RecoveryInfo> recovery_info;                  // omitted when absent
  core::Time updated_at;
};
core::Json ToJson(const ProjectSimulationSnapshot& rec);

// Marks the snapshot's instance interrupted: the recovery code, the recorded
// last_instance as it is (without one, a record of only the state's
// instance_id and runtime_profile_id in state "unknown") and the recovery
// info observed at now.
void SetInterruptedRecovery(ProjectSimulationSnapshot& snapshot, const std::string& code, const std::string& message,
                            const ProjectRuntimeState& state, core::Time now);

struct ProjectSnapshotDeps {
  RuntimeRegistry* registry = nullptr;                  // required
  RuntimeSupervisor* supervisor = nullptr;              // required
  RuntimeStateStore* states = nullptr;                  // required
  ProjectRuntimeLifecycle* lifecycle = nullptr;         // required: the state lock and the runtime identity
  ProjectRuntimeSelection* selection = nullptr;         // null: every registered installation is shown
  RuntimeInstallationCatalog* installations = nullptr;  // null: no status is observed
  bool scene_catalog = false;  // whether a native evaluation needs the state's evaluation descriptor
};

class ProjectSnapshots {
 public:
  // Everything named must outlive this object.
  ProjectSnapshots(ProjectSnapshotDeps deps, const core::Clock& clock);

  // The project's snapshot. Holds the state lock from the first load to the
  // end, across every probe and runtime call. Fails only when the state
  // file cannot be read (a missing one counts as empty), when the
  // installations to show cannot be determined, or when a refreshed
  // last_instance cannot be saved.
  core::Result<ProjectSimulationSnapshot> Snapshot(const core::Context& ctx, const std::string& project_id);

 private:
  // The installation ids to show and the project's installation view.
  struct ShownRuntimes {
    std::vector<std::string> ids;
    std::optional<RuntimeInstallationView> view;
  };
  core::Result<ShownRuntimes> ProjectRuntimeViews(const std::string& project_id) const;

  ProjectSnapshotDeps deps_;
  const core::Clock& clock_;
};

}  // namespace talveron::simulation
