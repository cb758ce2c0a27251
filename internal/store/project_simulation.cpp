// Project simulation runtime preference and scene references.
#include "internal/store/project_simulation.h"

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/ids.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::store {

namespace {

using core::Error;
using core::Fail;

// The column list comes from the same field table that Scan reads rows with, so the two stay in
// step when a field is added. The where text is pasted in as it stands; values belong in bound "?"
// arguments.
std::string SelectSceneReferences(std::string_view where) {
  std::string sql = "SELECT ";
  sql += ColumnList(kProjectSceneReferenceFields);
  sql += " FROM project_scene_references ";
  sql += where;
  return sql;
}

}  // namespace

// ---- records ----

core::Json ToJson(const ProjectSceneReference& ref) { return kProjectSceneReferenceFields.ToJson(ref); }

// ---- runtime preference ----

core::Result<int64_t> ProjectSimulation::CountProjectsUsingRuntime(const std::string& runtime_installation_id) {
  // One counting statement: the command-line program calls this on a
  // database it opened without migrating.
  int64_t count = 0;
  auto s = store_.db().Acquire();
  auto found = s.QueryRow("SELECT COUNT(*) FROM projects WHERE preferred_runtime_installation_id = ?",
                          {runtime_installation_id}, [&](const Row& row) {
                            // COUNT(*) without grouping yields one row even when nothing matches,
                            // so the code checks for a failed statement and not for a missing row.
                            count = row.Int(0);
                            return core::Ok();
                          });
  if (!found) return Fail(Error::Wrap("检查 Runtime 的 Project 偏好失败", found.error()));
  return count;
}

core::Result<Project> ProjectSimulation::SetProjectRuntimePreference(
    const std::string& owner_id, const std::string& project_id, const std::string& runtime_profile_id,
    const std::string& preferred_runtime_installation_id) {
  // Trimming comes before the empty test and the comparison below, so a blank profile is refused
  // and "  isaac " counts as equal to a stored "isaac".
  std::string profile = core::Trimmed(runtime_profile_id);
  std::string installation = core::Trimmed(preferred_runtime_installation_id);
  if (profile.empty()) return Fail("runtime_profile_id 不能为空");

  // The declaration order matters: locals are destroyed in reverse, so the lock, declared second,
  // is released before this object's destructor runs. Swapping the two lines would keep other
  // project writers waiting during the disk sync.
  DeferredSync synced_after_unlock(store_.db());  // waits for the disk once the lock is let go
  core::MutexLock lock(store_.project_write_mu());
  auto project = Projects(store_).GetProject(project_id);
  // Another owner's project is reported as missing.
  if (!project || project->owner_id != owner_id) return Fail(ErrNotFound);
  if (project->archived_at) return Fail(ErrProjectArchived);
  // With both values already stored, the row just read is the answer, and revision and updated_at
  // stay as they are. A caller that repeats its request therefore does not invalidate a revision
  // held by someone else.
  if (project->runtime_profile_id == profile && project->preferred_runtime_installation_id == installation) {
    return project;
  }
  {
    // The inner block ends the use of this connection before GetProject acquires its own.
    auto s = store_.db().Acquire();
    // The WHERE clause repeats the owner and archive tests made above, because not every writer of
    // projects takes the project write lock. If the row stopped matching in between, no row
    // changes and the answer is ErrInvalidState.
    auto changed = s.Exec(
        "UPDATE projects SET runtime_profile_id = ?, preferred_runtime_installation_id = ?, "
        "revision = revision + 1, updated_at = ? WHERE id = ? AND owner_id = ? AND archived_at IS NULL",
        {profile, installation, store_.clock().Now(), project_id, owner_id});
    if (!changed) return Fail(Error::Wrap("保存 Project Runtime 偏好失败", changed.error()));
    if (*changed != 1) return Fail(ErrInvalidState);
  }
  // The row is read again so that the caller gets the raised revision and the stored time.
  return Projects(store_).GetProject(project_id);
}

core::Status ProjectSimulation::RememberProjectRuntimePreference(const std::string& project_id,
                                                                 const std::string& runtime_profile_id,
                                                                 const std::string& runtime_installation_id) {
  // Unlike SetProjectRuntimePreference, this neither reads the project first nor takes an owner,
  // so the caller must have settled who may act on the project. It also accepts an empty profile
  // and does not compare old and new values.
  auto s = store_.db().Acquire();
  auto changed = s.Exec(
      "UPDATE projects SET runtime_profile_id = ?, preferred_runtime_installation_id = ?, "
      "revision = revision + 1, updated_at = ? WHERE id = ? AND archived_at IS NULL",
      {core::Trimmed(runtime_profile_id), core::Trimmed(runtime_installation_id), store_.clock().Now(), project_id});
  if (!changed) return Fail(Error::Wrap("保存 Project Runtime 启动偏好失败", changed.error()));
  // The number of changed rows serves as the existence test: zero means that the id is unknown or
  // the project is archived, and the two are not told apart.
  if (*changed != 1) return Fail(ErrNotFound);
  return core::Ok();
}

// ---- scene references ----

core::Result<ProjectSceneReference> ProjectSimulation::AddProjectSceneReference(const ProjectSceneReference& ref) {
  if (ref.project_id.empty() || ref.catalog_scene_id.empty() || ref.scene_version.empty()) {
    return Fail("Project 场景引用字段不完整");
  }
  // The defaults go into a copy, which is both written and returned, so the caller learns the
  // generated identifier and time without another read.
  ProjectSceneReference stored = ref;
  if (stored.project_scene_id.empty()) stored.project_scene_id = core::NewID(kProjectSceneIDPrefix);
  if (stored.added_at.IsZero()) stored.added_at = store_.clock().Now();
  auto s = store_.db().Acquire();
  const auto insert = Insert(kProjectSceneReferenceFields, "project_scene_references");
  // This is a plain insert without OR IGNORE, so a duplicate surfaces as an error instead of being
  // dropped silently.
  auto r = s.Exec(insert.Sql(), insert.Args(stored));
  if (!r) return Fail(Error::Wrap("保存 Project 场景引用失败", r.error()));
  return stored;
}

core::Result<std::vector<ProjectSceneReference>> ProjectSimulation::ListProjectSceneReferences(
    const std::string& project_id) {
  // A project without references, or an unknown project id, gives an empty list and not
  // ErrNotFound.
  std::vector<ProjectSceneReference> refs;
  auto s = store_.db().Acquire();
  auto st = s.Query(SelectSceneReferences("WHERE project_id = ? ORDER BY added_at DESC, project_scene_id ASC"),
                    {project_id}, [&](const Row& row) {
                      refs.push_back(Scan(kProjectSceneReferenceFields, row));
                      return core::Ok();
                    });
  if (!st) return Fail(Error::Wrap("查询 Project 场景引用失败", st.error()));
  return refs;
}

core::Result<ProjectSceneReference> ProjectSimulation::GetProjectSceneReference(const std::string& project_id,
                                                                                const std::string& project_scene_id) {
  ProjectSceneReference ref;
  auto s = store_.db().Acquire();
  // Both ids are part of the condition, so a valid reference id combined with the wrong project
  // finds no row.
  auto found = s.QueryRow(SelectSceneReferences("WHERE project_id = ? AND project_scene_id = ?"),
                          {project_id, project_scene_id}, [&](const Row& row) {
                            ref = Scan(kProjectSceneReferenceFields, row);
                            return core::Ok();
                          });
  // The result has two layers: a failed outer result means that the statement failed, while a
  // successful one holding false means that no row matched. Testing the inner value first would
  // dereference a failed result.
  if (!found) return Fail(Error::Wrap("查询 Project 场景引用失败", found.error()));
  if (!*found) return Fail(ErrNotFound);
  return ref;
}

}  // namespace talveron::store
