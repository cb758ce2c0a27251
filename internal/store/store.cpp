// Opening and closing the store's database.
#include "internal/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "internal/store/db.h"
#include "internal/store/workflow_view_cache.h"
#include "pkg/core/files.h"
#include "pkg/core/paths.h"
#include "pkg/core/text.h"

namespace talveron::store {
namespace {

constexpr std::string_view kDriver = "sqlite";

using core::CleanPath;

// The folder part of a path (everything before the last separator),
// cleaned; "." when the path has no folder.
std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  return CleanPath(path.substr(0, pos + 1));
}

std::string JoinPath(const std::string& dir, std::string_view name) { return CleanPath(dir + "/" + std::string(name)); }

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

core::Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    int err = errno;
    return core::Fail(fmt::format("chmod {}: {}", path, core::ErrnoText(err)));
  }
  return core::Ok();
}

// The permission bits of an existing file, or nothing when it cannot be
// read.
std::optional<mode_t> ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

core::Error ReadOnlyError(mode_t mode) {
  return core::Error::New(fmt::format("数据库文件只读（权限 {:04o}），服务需要写入它：请给文件所有者加上写权限", mode));
}

// Sets the connection's busy timeout and WAL journal mode.
core::Status ConfigureConnection(Database& db) {
  auto s = db.Acquire();
  if (auto r = s.Exec("PRAGMA busy_timeout = 5000"); !r) {
    return core::Fail(core::Error::Wrap("设置 busy_timeout 失败", r.error()));
  }
  std::string mode;
  auto found = s.QueryRow("PRAGMA journal_mode = WAL", {}, [&](const Row& row) {
    mode = row.Text(0);
    return core::Ok();
  });
  if (!found) return core::Fail(core::Error::Wrap("启用 WAL 失败", found.error()));
  std::string lower;
  for (char c : mode) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower != "wal") {
    return core::Fail(core::Error::New("启用 WAL 失败: SQLite 返回 journal_mode=" + core::Quote(mode)));
  }
  return core::Ok();
}

}  // namespace

core::Result<std::unique_ptr<Store>> Store::Open(const std::string& driver, const std::string& path, log::Logger logger,
                                                 const core::Clock& clock) {
  if (driver != kDriver) {
    return core::Fail(fmt::format("不支持的存储驱动 {}：首版仅支持 {}", core::Quote(driver), core::Quote(kDriver)));
  }

  std::unique_ptr<Store> st(new Store());
  st->clock_ = &clock;
  st->workflow_views_ = std::make_unique<WorkflowViewCache>();
  // SQLite creates the file when it opens a path that does not exist yet.
  // Remember whether it did, so that a failed Open removes what it created
  // and leaves the folder as it found it.
  const bool existed = Exists(path);
  const std::optional<mode_t> old_mode = existed ? ModeOf(path) : std::nullopt;
  // A database its owner made read-only stays untouched: SQLite would
  // still write it (the superuser ignores the mode) or open it read-only
  // and fail later, after leaving WAL files beside it.
  if (old_mode && (*old_mode & S_IWUSR) == 0) {
    return core::Fail(core::Error::Wrap(fmt::format("连接 SQLite {} 失败", path), ReadOnlyError(*old_mode)));
  }
  bool mode_changed = false;
  auto discard = [&]() {
    (void)st->db_.Close();
    if (!existed) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
    } else if (mode_changed) {
      (void)::chmod(path.c_str(), *old_mode);
    }
  };

  // Opening the handle makes the one connection (the ping of the set-up).
  if (auto s = st->db_.Open(path); !s) {
    discard();
    return core::Fail(core::Error::Wrap(fmt::format("连接 SQLite {} 失败", path), s.error()));
  }
  // Writing may still be impossible (a read-only file system, a file the
  // system refuses to open for writing): refuse before anything is read.
  if (sqlite3_db_readonly(st->db_.Acquire().handle(), "main") == 1) {
    discard();
    return core::Fail(core::Error::Wrap(fmt::format("连接 SQLite {} 失败", path),
                                        core::Error::New("数据库文件只能以只读方式打开，服务需要写入它")));
  }
  // The file gets its private mode before anything is read or written, so
  // the WAL and shared-memory files SQLite derives from it are private too.
  // An existing file only loses the group's and others' bits: the mode is
  // never widened.
  const mode_t private_mode = old_mode ? (*old_mode & 0700) : 0600;
  if (!old_mode || private_mode != *old_mode) {
    if (auto s = Chmod(path, private_mode); !s) {
      discard();
      return core::Fail(core::Error::Wrap("设置 SQLite 文件权限失败", s.error()));
    }
    mode_changed = true;
  }
  if (auto s = ConfigureConnection(st->db_); !s) {
    discard();
    return core::Fail(core::Error::Wrap(fmt::format("配置 SQLite {} 失败", path), s.error()));
  }
  // Commits are synced by the store, one sync for each group of them
  // (wal_sync.h), as durable as SQLite's sync in every commit.
  if (auto s = st->db_.SyncCommitsInGroups(); !s) {
    discard();
    return core::Fail(core::Error::Wrap(fmt::format("配置 SQLite {} 失败", path), s.error()));
  }
  st->WatchProjects();

  st->artifact_dir_ = JoinPath(DirOf(path), "artifacts");
  logger.Info("元数据存储已连接", {{"driver", driver}, {"path", path}});
  st->logger_ = std::move(logger);
  st->database_path_ = CleanPath(path);
  return st;
}

// The hooks run on the thread that holds the connection, inside SQLite:
// they only take note. A rolled-back transaction raises the projects
// counter too, so that rows read inside it before it was undone are never
// taken as current. SQLite reports no row deleted by its truncate
// optimisation (a DELETE without WHERE): the authorizer turns it off for
// the tables the hooks follow, so that such a DELETE, too, deletes and
// reports row by row. The same hooks tell the workflow view cache of
// changed task, subtask and dependency rows.
void Store::WatchProjects() {
  Conn conn = db_.Acquire();
  sqlite3* handle = conn.handle();
  sqlite3_update_hook(
      handle,
      [](void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
        auto* store = static_cast<Store*>(self);
        const std::string_view name(table);
        if (name == "projects") {
          store->projects_version_.fetch_add(1, std::memory_order_acq_rel);
          return;
        }
        store->workflow_views_->RowChanged(name, rowid);
      },
      this);
  sqlite3_set_authorizer(
      handle,
      [](void* self, int action, const char* table, const char*, const char*, const char*) {
        // A DROP TABLE is checked as the drop and then as a DELETE of the
        // same table, which must pass: ignored, the table would stay.
        thread_local std::string dropping;
        if (action == SQLITE_DROP_TABLE || action == SQLITE_DROP_TEMP_TABLE) {
          dropping = table != nullptr ? table : "";
          // Rows leave with their table unreported: no kept view stands.
          static_cast<Store*>(self)->workflow_views_->Forget();
          return SQLITE_OK;
        }
        if (action == SQLITE_ALTER_TABLE) {
          static_cast<Store*>(self)->workflow_views_->Forget();
          return SQLITE_OK;
        }
        if (action != SQLITE_DELETE || table == nullptr) return SQLITE_OK;
        const std::string_view name(table);
        if (!dropping.empty() && name == dropping) {
          dropping.clear();
          return SQLITE_OK;
        }
        const bool followed = name == "projects" || name == "tasks" || name == "subtasks" ||
                              name == "task_dependencies" || name == "subtask_dependencies";
        // SQLITE_IGNORE on a DELETE: the rows are still deleted, one by one.
        return followed ? SQLITE_IGNORE : SQLITE_OK;
      },
      this);
  sqlite3_rollback_hook(
      handle,
      [](void* self) {
        auto* store = static_cast<Store*>(self);
        store->projects_version_.fetch_add(1, std::memory_order_acq_rel);
        store->workflow_views_->RolledBack();
      },
      this);
}

Store::~Store() { (void)db_.Close(); }

core::Status Store::Close() { return db_.Close(); }

}  // namespace talveron::store
