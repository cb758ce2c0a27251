// Projects: creation, the per-owner Default Project, the single active
// project, renaming, archiving, the mode and the agent and skill bindings.
#include "internal/store/projects.h"

#include <algorithm>
#include <filesystem>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/maps.h"
#include "internal/store/record_rows.h"
#include "internal/store/store.h"
#include "pkg/core/files.h"
#include "pkg/core/ids.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::store {

namespace {

using core::Error;
using core::Fail;

// kProjectColumns and scanProject are built from the same field table, so columns are selected in
// the order in which they are read. The where text is appended as it stands; values go in as bound
// arguments.
std::string SelectProjects(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kProjectColumns;
  sql += " FROM projects ";
  sql += where;
  return sql;
}

// Open work of a project: an unfinished workflow, an unfinished run or a
// pending interaction. The project id is bound by the caller as
// "projects.id" of the enclosing query (named p).
constexpr std::string_view kOpenWorkOfP =
    "(EXISTS (SELECT 1 FROM workflows w WHERE w.project_id = p.id"
    " AND w.status IN ('pending', 'running', 'paused', 'stopping'))"
    " OR EXISTS (SELECT 1 FROM run_sessions r WHERE r.project_id = p.id"
    " AND r.status IN ('queued', 'running', 'waiting_input', 'cancelling'))"
    " OR EXISTS (SELECT 1 FROM interactions i WHERE i.project_id = p.id AND i.status = 'pending'))";

// Reads one project row on the connection; ErrNotFound when there is none.
core::Result<Project> ReadProject(Conn& s, std::string_view where, const std::vector<Arg>& args) {
  Project project;
  auto found = s.QueryRow(SelectProjects(where), args, [&](const Row& row) {
    project = scanProject(row);
    return core::Ok();
  });
  // The error is passed on without added text, so that callers can tell ErrNotFound from a failed
  // statement and wrap the latter with their own message.
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrNotFound);
  return project;
}

// A new, inactive, unarchived project in development mode at revision 1.
Project NewProject(const std::string& id, const std::string& owner_id, const std::string& name,
                   const std::string& workspace_root, core::Time now) {
  Project project;
  project.id = id;
  project.owner_id = owner_id;
  project.name = name;
  project.workspace_root = workspace_root;
  project.mode = std::string(kProjectModeDevelopment);
  // Revisions start at 1 because the guarded writers refuse an expected revision below 1. A
  // project that is activated on creation is already at 2 when the caller sees it.
  project.revision = 1;
  project.created_at = now;
  project.updated_at = now;
  return project;
}

}  // namespace

// ---- records ----

const std::string kProjectColumns = ColumnList(kProjectFields);

core::Json ToJson(const Project& project) { return kProjectFields.ToJson(project); }

core::Json ToJson(const ProjectBindings& bindings) { return kProjectBindingsFields.ToJson(bindings); }

Project scanProject(const Row& row) { return Scan(kProjectFields, row); }

// The id is derived from the owner and not generated, so repeated calls name the same row, and
// EnsureDefaultProject can rely on the insert being ignored. Owner "u1" gives the prefix followed
// by "u1"; an empty owner gives the system project.
std::string DefaultProjectID(std::string_view owner_id) {
  if (owner_id.empty()) return std::string(kSystemDefaultProjectID);
  std::string id(kDefaultProjectIDPrefix);
  id += owner_id;
  return id;
}

// Trims, drops blanks, sorts and removes repeats: {" b", "a", "b ", ""} becomes {"a", "b"}.
std::vector<std::string> normalizedBindings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto t = core::TrimSpace(v);
    if (!t.empty()) out.emplace_back(t);
  }
  // std::unique removes equal neighbours only, so the sort has to come first. Trimming has to
  // precede both, or "b" and "b " would count as different.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- helpers ----

core::Result<std::string> Projects::EnsureProjectWorkspace(const std::string& project_id) {
  // The identifier becomes one folder name; an owner id could otherwise
  // carry separators that place the folder elsewhere.
  if (project_id.empty() || project_id.find('/') != std::string::npos || project_id.find('\0') != std::string::npos ||
      project_id == "." || project_id == "..") {
    // The refusal carries ErrInvalidState as its cause and happens before anything is created on
    // disk.
    return Fail(Error::Wrap("创建 Project 工作区失败",
                            Error::Wrap("工作区目录名 " + core::Quote(project_id) + " 非法", ErrInvalidState)));
  }
  // The folder lies beside the database file: a database at /data/app.db and project proj-1 give
  // /data/workspaces/proj-1. A bare file name has an empty parent path, so the result is then
  // relative to the working directory.
  std::filesystem::path root = std::filesystem::path(store_.DatabasePath()).parent_path() / "workspaces" / project_id;
  // Mode 0700 gives access to the owning system user alone.
  if (auto st = core::MkdirAll(root, 0700); !st) return Fail(Error::Wrap("创建 Project 工作区失败", st.error()));
  return root.string();
}

// Gives the project the active flag if no project in the whole table has it. The count is not
// limited to one owner, so a second user's first project stays inactive while the first user's is
// active. It runs inside the caller's transaction, after the row has been inserted; otherwise the
// UPDATE would match nothing.
core::Status Projects::activateIfNoneTx(Conn& tx, const std::string& project_id, core::Time now) {
  int64_t active = 0;
  auto counted =
      tx.QueryRow("SELECT COUNT(*) FROM projects WHERE is_active = 1 AND archived_at IS NULL", {}, [&](const Row& row) {
        active = row.Int(0);
        return core::Ok();
      });
  if (!counted) return Fail(Error::Wrap("检查活动 Project 失败", counted.error()));
  if (active != 0) return core::Ok();
  auto updated = tx.Exec(
      "UPDATE projects SET is_active = 1, revision = revision + 1, updated_at = ? WHERE id = ? AND archived_at IS NULL",
      {now, project_id});
  if (!updated) return Fail(Error::Wrap("激活首个 Project 失败", updated.error()));
  return core::Ok();
}

// Finds the reason after a guarded UPDATE has matched no row, by reading the project again and
// testing the conditions in turn. Another owner's project is reported as missing, and the archived
// test precedes the activity test because archived projects are inactive too.
core::Error Projects::projectWriteError(const std::string& owner_id, const std::string& project_id,
                                        int64_t expected_revision) {
  auto project = GetProject(project_id);
  if (!project || project->owner_id != owner_id) return ErrNotFound;
  if (project->archived_at) return ErrProjectArchived;
  // With 3 expected and the row at 4, the caller was late and gets ErrRevisionConflict. If the
  // revisions agree, this later read no longer shows why the update missed, and the answer is
  // ErrInvalidState.
  if (project->is_active) return project->revision == expected_revision ? ErrInvalidState : ErrRevisionConflict;
  return ErrProjectInactive;
}

// ---- operations ----

core::Result<Project> Projects::EnsureDefaultProject(const std::string& owner_id) {
  // Can be called repeatedly: the fixed id, the ignored duplicate insert and the final read
  // together return the existing project. The folder is made before the transaction, so a later
  // database failure rolls back the rows but leaves the folder.
  const std::string id = DefaultProjectID(owner_id);
  auto root = EnsureProjectWorkspace(id);
  if (!root) return Fail(root.error());
  const core::Time now = store_.clock().Now();
  {
    auto tx = store_.db().Begin();
    if (!tx) return Fail(Error::Wrap("开启 Default Project 事务失败", tx.error()));
    Project project = NewProject(id, owner_id, std::string(kDefaultProjectName), *root, now);
    project.is_default = true;
    // When the row exists, the insert changes nothing, so a name, mode or revision altered since
    // then is kept.
    const auto insert = Insert(kProjectFields, "projects").OrIgnore();
    auto inserted = tx->Exec(insert.Sql(), insert.Args(project));
    if (!inserted) return Fail(Error::Wrap("初始化 Default Project 失败", inserted.error()));
    // The system project, which has no owner, is not offered the active role; otherwise it could
    // take it before any user's project did.
    if (!owner_id.empty()) {
      if (auto st = activateIfNoneTx(*tx, id, now); !st) return Fail(st.error());
    }
    // Also runs when the project row already existed, in the same transaction as the insert.
    if (auto st = EnsureSemanticMapsTx(*tx, id, now); !st) {
      return Fail(Error::Wrap("初始化 Default Project 地图失败", st.error()));
    }
    if (auto st = tx->Commit(); !st) return Fail(Error::Wrap("提交 Default Project 事务失败", st.error()));
  }
  // The local struct may differ from the row, which can be older or just activated, so the stored
  // row is returned.
  return GetProject(id);
}

core::Result<Project> Projects::CreateProject(const std::string& owner_id, const std::string& name) {
  return CreateProjectWithRuntimePreference(owner_id, name, "", "");
}

core::Result<Project> Projects::CreateProjectWithRuntimePreference(
    const std::string& owner_id, const std::string& name, const std::string& runtime_profile_id,
    const std::string& preferred_runtime_installation_id) {
  const std::string trimmed_name = core::Trimmed(name);
  const std::string profile = core::Trimmed(runtime_profile_id);
  const std::string installation = core::Trimmed(preferred_runtime_installation_id);
  // The name is tested after trimming, so one made of blanks is refused before a folder or a row
  // exists.
  if (owner_id.empty() || trimmed_name.empty()) return Fail("Project owner_id 和 name 均不能为空");
  // The id is fixed before the transaction because both the folder name and the workspace_root
  // column depend on it.
  const std::string id = core::NewID("proj-");
  auto root = EnsureProjectWorkspace(id);
  if (!root) return Fail(root.error());
  const core::Time now = store_.clock().Now();
  {
    auto tx = store_.db().Begin();
    if (!tx) return Fail(Error::Wrap("开启 Project 创建事务失败", tx.error()));
    Project project = NewProject(id, owner_id, trimmed_name, *root, now);
    project.runtime_profile_id = profile;
    project.preferred_runtime_installation_id = installation;
    // Without OrIgnore, an id that already exists is an error here; ignoring it would return
    // somebody else's project as newly created.
    const auto insert = Insert(kProjectFields, "projects");
    auto inserted = tx->Exec(insert.Sql(), insert.Args(project));
    if (!inserted) return Fail(Error::Wrap("创建 Project " + core::Quote(id) + " 失败", inserted.error()));
    // Row, activation and maps commit together, so a failure in any of these steps leaves no
    // half-made project in the database.
    if (auto st = activateIfNoneTx(*tx, id, now); !st) return Fail(st.error());
    if (auto st = EnsureSemanticMapsTx(*tx, id, now); !st) {
      return Fail(Error::Wrap("初始化 Project 地图失败", st.error()));
    }
    if (auto st = tx->Commit(); !st) return Fail(Error::Wrap("提交 Project 创建事务失败", st.error()));
  }
  return GetProject(id);
}

// Gives each known owner a Default Project and moves sessions without a project into it. Each
// owner is handled separately, so an error at the third owner leaves the first two finished; a
// second run passes over them and goes on.
core::Status Projects::EnsureMigratedDefaultProjects() {
  if (auto system = EnsureDefaultProject(""); !system) return Fail(system.error());
  std::vector<std::string> owners;
  {
    // The owners are collected first and the connection's block ends before the loop, which opens
    // a transaction for each owner.
    auto s = store_.db().Acquire();
    // UNION removes duplicates, so a user who also has sessions appears once, and an owner known
    // only from sessions is still included. The order matters as well: with owners "a" and "b" and
    // no active project, it is a's Default Project that becomes active.
    auto st = s.Query(
        "SELECT id FROM users WHERE id <> '' UNION SELECT user_id FROM chat_sessions WHERE user_id <> '' ORDER BY 1",
        {}, [&](const Row& row) {
          owners.push_back(row.Text(0));
          return core::Ok();
        });
    if (!st) return Fail(Error::Wrap("查询 Default Project 属主失败", st.error()));
  }
  for (const auto& owner : owners) {
    auto project = EnsureDefaultProject(owner);
    if (!project) return Fail(project.error());
    auto s = store_.db().Acquire();
    // The empty project_id in the condition keeps sessions that already belong to a project where
    // they are, which makes a repeated run harmless to them.
    auto moved =
        s.Exec("UPDATE chat_sessions SET project_id = ? WHERE user_id = ? AND project_id = ''", {project->id, owner});
    if (!moved) {
      return Fail(Error::Wrap("迁移用户 " + core::Quote(owner) + " 的会话 Project 归属失败", moved.error()));
    }
  }
  return core::Ok();
}

// Takes no owner, so callers acting for a user must compare owner_id themselves. ErrNotFound is
// returned bare, while other errors gain a message naming the project.
core::Result<Project> Projects::GetProject(const std::string& project_id) {
  auto s = store_.db().Acquire();
  auto project = ReadProject(s, "WHERE id = ?", {project_id});
  if (!project && !core::Is(project.error(), ErrNotFound)) {
    return Fail(Error::Wrap("查询 Project " + core::Quote(project_id) + " 失败", project.error()));
  }
  return project;
}

// ErrNotFound is an ordinary answer here: the active role is shared by the whole table, so an
// owner has no active project while another user's holds it.
core::Result<Project> Projects::GetActiveProject(const std::string& owner_id) {
  auto s = store_.db().Acquire();
  auto project = ReadProject(s, "WHERE owner_id = ? AND is_active = 1 AND archived_at IS NULL", {owner_id});
  if (!project && !core::Is(project.error(), ErrNotFound)) {
    return Fail(Error::Wrap("查询活动 Project 失败", project.error()));
  }
  return project;
}

core::Result<std::vector<Project>> Projects::ListProjects(const std::string& owner_id, bool include_archived) {
  std::string where = "WHERE owner_id = ?";
  // This text must be added before the ORDER BY clause. In the ordering, the active project leads,
  // then the latest change, and the id settles equal times.
  if (!include_archived) where += " AND archived_at IS NULL";
  where += " ORDER BY is_active DESC, updated_at DESC, id";
  std::vector<Project> projects;
  auto s = store_.db().Acquire();
  auto st = s.Query(SelectProjects(where), {owner_id}, [&](const Row& row) {
    projects.push_back(scanProject(row));
    return core::Ok();
  });
  if (!st) return Fail(Error::Wrap("查询 Project 列表失败", st.error()));
  return projects;
}

// Writes only if the project is still at the revision that the caller saw. With the row at 3, a
// caller expecting 3 succeeds and leaves it at 4; a second caller still expecting 3 changes
// nothing and gets ErrRevisionConflict.
core::Result<Project> Projects::UpdateProjectName(const std::string& owner_id, const std::string& project_id,
                                                  const std::string& name, int64_t expected_revision) {
  const std::string trimmed = core::Trimmed(name);
  if (trimmed.empty() || expected_revision <= 0) return Fail("Project name 和 revision 必须有效");
  int64_t changed = 0;
  {
    auto s = store_.db().Acquire();
    // Owner, activity, archive state and revision are tested inside the UPDATE itself, so no other
    // write can slip in between test and change.
    auto updated = s.Exec(
        "UPDATE projects SET name = ?, revision = revision + 1, updated_at = ? WHERE id = ? AND owner_id = ? "
        "AND is_active = 1 AND archived_at IS NULL AND revision = ?",
        {trimmed, store_.clock().Now(), project_id, owner_id, expected_revision});
    if (!updated) return Fail(Error::Wrap("更新 Project 失败", updated.error()));
    changed = *updated;
  }
  // Zero rows does not say which condition failed, so projectWriteError works it out from a new
  // read.
  if (changed == 0) return Fail(projectWriteError(owner_id, project_id, expected_revision));
  return GetProject(project_id);
}

// Moves the single active flag to this project in one transaction: check the target, check that
// the current holder has no open work, clear the old flag, then set the new one. The project write
// lock is held throughout. Both rows gain a revision, so a revision read before the switch is
// stale for either project.
core::Result<Project> Projects::ActivateProject(const std::string& owner_id, const std::string& project_id) {
  DeferredSync synced_after_unlock(store_.db());  // waits for the disk once the lock is let go
  core::MutexLock lock(store_.project_write_mu());
  {
    auto tx = store_.db().Begin();
    if (!tx) return Fail(Error::Wrap("开启 Project 激活事务失败", tx.error()));
    // With the owner in the condition, another user's project looks the same as a missing one.
    auto project = ReadProject(*tx, "WHERE id = ? AND owner_id = ?", {project_id, owner_id});
    if (!project) {
      if (core::Is(project.error(), ErrNotFound)) return Fail(ErrNotFound);
      return Fail(Error::Wrap("查询待激活 Project 失败", project.error()));
    }
    if (project->archived_at) return Fail(ErrProjectArchived);
    // Activating the active project succeeds without a write, so its revision stays. This comes
    // before the open work check, which therefore cannot refuse it.
    if (project->is_active) {
      if (auto st = tx->Commit(); !st) return Fail(Error::Wrap("提交 Project 激活事务失败", st.error()));
      return project;
    }
    bool busy = false;
    // The project examined is the one about to lose the flag, whoever owns it, and not the target.
    // Open work in the target does not prevent its activation.
    std::string check = "SELECT EXISTS (SELECT 1 FROM projects p WHERE p.is_active = 1 AND p.id <> ? AND ";
    check += kOpenWorkOfP;
    check += ")";
    auto checked = tx->QueryRow(check, {project_id}, [&](const Row& row) {
      busy = row.Bool(0);
      return core::Ok();
    });
    if (!checked) return Fail(Error::Wrap("检查当前 Project 未结束工作失败", checked.error()));
    if (busy) return Fail(ErrProjectHasActiveWork);
    const core::Time now = store_.clock().Now();
    // The previous active row gives up its flag first: the partial unique
    // index admits one active row at a time.
    auto cleared = tx->Exec(
        "UPDATE projects SET is_active = 0, revision = revision + 1, updated_at = ? WHERE is_active = 1", {now});
    if (!cleared) return Fail(Error::Wrap("停用原活动 Project 失败", cleared.error()));
    auto activated = tx->Exec("UPDATE projects SET is_active = 1, revision = revision + 1, updated_at = ? WHERE id = ?",
                              {now, project_id});
    if (!activated) return Fail(Error::Wrap("激活 Project 失败", activated.error()));
    if (auto st = tx->Commit(); !st) return Fail(Error::Wrap("提交 Project 激活事务失败", st.error()));
  }
  return GetProject(project_id);
}

// Archives a project and, if it was active, hands the flag to another project of the same owner in
// the same transaction. The default project is refused, as is a project with open work.
core::Result<Project> Projects::ArchiveProject(const std::string& owner_id, const std::string& project_id,
                                               int64_t expected_revision) {
  if (expected_revision < 1) return Fail("revision 必须大于 0");
  DeferredSync synced_after_unlock(store_.db());  // waits for the disk once the lock is let go
  core::MutexLock lock(store_.project_write_mu());
  {
    auto tx = store_.db().Begin();
    if (!tx) return Fail(Error::Wrap("开启 Project 归档事务失败", tx.error()));
    auto project = ReadProject(*tx, "WHERE id = ? AND owner_id = ?", {project_id, owner_id});
    if (!project) {
      if (core::Is(project.error(), ErrNotFound)) return Fail(ErrNotFound);
      return Fail(Error::Wrap("查询待归档 Project 失败", project.error()));
    }
    if (project->is_default) return Fail(ErrDefaultProject);
    // This precedes the revision test so that a repeated call succeeds. Archiving at revision 4
    // leaves the row at 5, and a retry that still sends 4 gets the archived project back instead
    // of ErrRevisionConflict.
    if (project->archived_at) return project;
    if (project->revision != expected_revision) return Fail(ErrRevisionConflict);

    bool busy = false;
    // Here the open work is looked for in the project being archived, whether it is active or not.
    std::string check = "SELECT EXISTS (SELECT 1 FROM projects p WHERE p.id = ? AND ";
    check += kOpenWorkOfP;
    check += ")";
    auto checked = tx->QueryRow(check, {project_id}, [&](const Row& row) {
      busy = row.Bool(0);
      return core::Ok();
    });
    if (!checked) return Fail(Error::Wrap("检查 Project 未结束工作失败", checked.error()));
    if (busy) return Fail(ErrProjectHasActiveWork);

    std::optional<std::string> successor;
    // An inactive project can be archived without a successor, since the active flag is not
    // affected.
    if (project->is_active) {
      std::string next;
      // The owner's Default Project is preferred, then the most recently updated one. If the owner
      // has no other unarchived project, the operation is refused before anything is written.
      auto found = tx->QueryRow(
          "SELECT id FROM projects WHERE owner_id = ? AND id <> ? AND archived_at IS NULL "
          "ORDER BY is_default DESC, updated_at DESC LIMIT 1",
          {owner_id, project_id}, [&](const Row& row) {
            next = row.Text(0);
            return core::Ok();
          });
      if (!found) return Fail(Error::Wrap("选择替代 Project 失败", found.error()));
      if (!*found) return Fail(Error::Wrap("没有可切换的 Project", ErrInvalidState));
      successor = next;
    }

    const core::Time now = store_.clock().Now();
    // The revision is tested again in the statement, and zero changed rows is reported as a
    // conflict, so the archive cannot overwrite a newer state.
    auto archived = tx->Exec(
        "UPDATE projects SET archived_at = ?, is_active = 0, revision = revision + 1, updated_at = ? "
        "WHERE id = ? AND owner_id = ? AND revision = ?",
        {now, now, project_id, owner_id, expected_revision});
    if (!archived) return Fail(Error::Wrap("归档 Project 失败", archived.error()));
    if (*archived == 0) return Fail(ErrRevisionConflict);
    // The successor is activated after the archived row has given up its flag, because the partial
    // unique index would refuse two active rows.
    if (successor) {
      auto activated = tx->Exec(
          "UPDATE projects SET is_active = 1, revision = revision + 1, updated_at = ? WHERE id = ?", {now, *successor});
      if (!activated) return Fail(Error::Wrap("激活替代 Project 失败", activated.error()));
    }
    if (auto st = tx->Commit(); !st) return Fail(Error::Wrap("提交 Project 归档事务失败", st.error()));
  }
  return GetProject(project_id);
}

// Takes no owner, so the caller must have checked that the user may change this project. The mode
// is compared with the two known values before the database is touched.
core::Result<Project> Projects::SetProjectMode(const std::string& project_id, const std::string& mode,
                                               int64_t expected_revision) {
  if (mode != kProjectModeDevelopment && mode != kProjectModeRunning) return Fail(ErrInvalidState);
  int64_t changed = 0;
  {
    auto s = store_.db().Acquire();
    auto updated = s.Exec(
        "UPDATE projects SET mode = ?, revision = revision + 1, updated_at = ? WHERE id = ? AND is_active = 1 "
        "AND archived_at IS NULL AND revision = ?",
        {mode, store_.clock().Now(), project_id, expected_revision});
    if (!updated) return Fail(Error::Wrap("更新 Project 模式失败", updated.error()));
    changed = *updated;
  }
  if (changed > 0) return GetProject(project_id);
  // No row matched, so the project is read again to find out why. Unlike projectWriteError, this
  // reports an active project as ErrRevisionConflict without comparing revisions, and passes a
  // read error on as it is.
  auto project = GetProject(project_id);
  if (!project) return Fail(project.error());
  if (project->archived_at) return Fail(ErrProjectArchived);
  if (project->is_active) return Fail(ErrRevisionConflict);
  return Fail(ErrProjectInactive);
}

// Replaces both binding lists as a whole within one transaction: delete the old rows, insert the
// normalised new ones, raise the project's revision. Empty lists therefore remove all bindings.
core::Status Projects::ReplaceProjectBindings(const core::Context& ctx, const std::string& project_id,
                                              const ProjectBindings& bindings) {
  if (auto project = GetProject(project_id); !project) return Fail(project.error());
  // The statements run under the caller's context: a cancelled request
  // stops before its next statement and rolls everything back.
  auto step = [&](const char* what, const core::Result<int64_t>& r) -> std::optional<Error> {
    // The statement's own error takes precedence over a cancelled context. An empty optional means
    // that the next step may run.
    if (!r) return Error::Wrap(what, r.error());
    if (auto err = ctx.Err()) return Error::Wrap(what, *err);
    return std::nullopt;
  };
  if (auto err = ctx.Err()) return Fail(Error::Wrap("开启 Project 绑定事务失败", *err));
  // Every return between here and the commit abandons the transaction, so readers do not see the
  // old bindings deleted without the new ones in place.
  auto tx = store_.db().Begin();
  if (!tx) return Fail(Error::Wrap("开启 Project 绑定事务失败", tx.error()));
  if (auto err = step("清理 Project 绑定失败",
                      tx->Exec("DELETE FROM project_agent_bindings WHERE project_id = ?", {project_id}))) {
    return Fail(*err);
  }
  if (auto err = step("清理 Project 绑定失败",
                      tx->Exec("DELETE FROM project_skill_bindings WHERE project_id = ?", {project_id}))) {
    return Fail(*err);
  }
  // Normalising keeps blank ids out and prevents the same pair from being inserted twice when the
  // caller's list has repeats.
  for (const auto& agent : normalizedBindings(bindings.agent_ids)) {
    if (auto err = step(
            "写入 Project Agent 绑定失败",
            tx->Exec("INSERT INTO project_agent_bindings (project_id, agent_id) VALUES (?, ?)", {project_id, agent}))) {
      return Fail(*err);
    }
  }
  for (const auto& skill : normalizedBindings(bindings.skill_names)) {
    if (auto err = step("写入 Project Skill 绑定失败",
                        tx->Exec("INSERT INTO project_skill_bindings (project_id, skill_name) VALUES (?, ?)",
                                 {project_id, skill}))) {
      return Fail(*err);
    }
  }
  // The revision rises even if the new lists equal the old ones, and a revision that a client read
  // earlier no longer passes the guarded writes.
  if (auto err = step("更新 Project 时间失败",
                      tx->Exec("UPDATE projects SET revision = revision + 1, updated_at = ? WHERE id = ?",
                               {store_.clock().Now(), project_id}))) {
    return Fail(*err);
  }
  // The last point at which a cancelled request can still stop the change; after the commit it
  // stands.
  if (auto err = ctx.Err()) return Fail(*err);
  return tx->Commit();
}

// The project is looked up first so that an unknown id gives ErrNotFound, whereas an existing
// project without bindings gives two empty lists.
core::Result<ProjectBindings> Projects::GetProjectBindings(const std::string& project_id) {
  if (auto project = GetProject(project_id); !project) return Fail(project.error());
  ProjectBindings bindings;
  auto s = store_.db().Acquire();
  // Sorting in the query gives callers a stable order that does not depend on how the rows were
  // inserted.
  auto agents = s.Query("SELECT agent_id FROM project_agent_bindings WHERE project_id = ? ORDER BY agent_id",
                        {project_id}, [&](const Row& row) {
                          bindings.agent_ids.push_back(row.Text(0));
                          return core::Ok();
                        });
  if (!agents) return Fail(Error::Wrap("查询 Project 绑定失败", agents.error()));
  auto skills = s.Query("SELECT skill_name FROM project_skill_bindings WHERE project_id = ? ORDER BY skill_name",
                        {project_id}, [&](const Row& row) {
                          bindings.skill_names.push_back(row.Text(0));
                          return core::Ok();
                        });
  if (!skills) return Fail(Error::Wrap("查询 Project 绑定失败", skills.error()));
  return bindings;
}

}  // namespace talveron::store
