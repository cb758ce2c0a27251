// The migration runner: history check, the missing migrations in one
// transaction (a savepoint each), then the default projects.
#include "internal/store/migrate.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/errors.h"
#include "internal/store/projects.h"
#include "internal/store/store.h"

namespace talveron::store {
namespace {

constexpr const char* kCreateSchemaMigrations = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Every recorded migration must be one of this build's (or the accepted
// earlier name of version 32). Missing versions are no error.
core::Status ValidateMigrationHistory(Conn& s) {
  std::map<int64_t, std::string_view> known;
  for (const auto& m : migration::List()) known.emplace(m.version, m.name);

  struct Recorded {
    int64_t version;
    std::string name;
  };
  std::vector<Recorded> rows;
  std::optional<core::Error> scan_error;
  auto st = s.Query("SELECT version, name FROM schema_migrations ORDER BY version", {}, [&](const Row& r) {
    if (r.IsNull(0) || r.IsNull(1)) {
      scan_error = core::Error::New("version 或 name 为 NULL");
      return core::Status(core::Fail(*scan_error));
    }
    rows.push_back({r.Int(0), r.Text(1)});
    return core::Ok();
  });
  if (scan_error) return core::Fail(core::Error::Wrap("扫描数据库迁移历史失败", *scan_error));
  if (!st) return core::Fail(core::Error::Wrap("读取数据库迁移历史失败", st.error()));

  for (const auto& row : rows) {
    if (row.version == 32 && row.name == migration::kLegacyV32Name) continue;
    auto it = known.find(row.version);
    if (it == known.end() || it->second != row.name) {
      return core::Fail(core::Error::WrapText(
          fmt::format("{}: 数据库迁移 v{}({}) 不属于当前 schema，请运行 talveron init --reset-data",
                      ErrSchemaIncompatible.Message(), row.version, row.name),
          ErrSchemaIncompatible));
    }
  }
  return core::Ok();
}

core::Result<bool> IsApplied(Conn& s, int version) {
  auto found =
      s.QueryRow("SELECT 1 FROM schema_migrations WHERE version = ?", {version}, [](const Row&) { return core::Ok(); });
  if (!found) return core::Fail(core::Error::Wrap(fmt::format("查询迁移版本 v{} 失败", version), found.error()));
  return *found;
}

}  // namespace

core::Status Store::Migrate() {
  if (auto st = migration::ApplyUpTo(*this, migration::List().back().version); !st) return st;
  return Projects(*this).EnsureMigratedDefaultProjects();
}

core::Status migration::ApplyUpTo(Store& store, int last_version) {
  std::vector<const Migration*> missing;
  {
    auto s = store.db().Acquire();
    if (auto st = s.ExecScript(kCreateSchemaMigrations); !st) {
      return core::Fail(core::Error::Wrap("创建 schema_migrations 表失败", st.error()));
    }
    if (auto st = ValidateMigrationHistory(s); !st) return st;
    for (const auto& m : migration::List()) {
      if (m.version > last_version) break;
      auto applied = IsApplied(s, m.version);
      if (!applied) return core::Fail(applied.error());
      if (*applied) {
        store.logger().Debug("迁移已应用，跳过", {{"version", m.version}, {"name", m.name}});
        continue;
      }
      missing.push_back(&m);
    }
  }
  if (missing.empty()) return core::Ok();

  // The missing migrations commit together, so a new database costs one
  // commit instead of one per migration. Each still runs under a savepoint
  // of its own with its history row: a failing one leaves nothing of itself,
  // and the ones before it are committed, so the next start continues after
  // them as if every migration had had its own transaction.
  auto tx = store.db().Begin();
  if (!tx) return core::Fail(core::Error::Wrap("开启迁移事务失败", tx.error()));
  std::vector<const Migration*> done;
  std::optional<core::Error> failure;
  bool intact = true;  // false once SQLite has ended the whole transaction
  for (const Migration* m : missing) {
    auto undo = [&](core::Error error) {
      failure = std::move(error);
      // A statement that fails badly enough (disk full, I/O error) ends
      // the whole transaction; then nothing of the batch remains.
      intact = tx->Exec("ROLLBACK TO migration").has_value() && tx->Exec("RELEASE migration").has_value();
    };
    if (auto r = tx->Exec("SAVEPOINT migration"); !r) {
      failure = core::Error::Wrap(fmt::format("执行迁移 v{}({}) 失败", m->version, m->name), r.error());
      break;
    }
    if (auto st = m->step(*tx); !st) {
      undo(core::Error::Wrap(fmt::format("执行迁移 v{}({}) 失败", m->version, m->name), st.error()));
      break;
    }
    if (auto r = tx->Exec("INSERT INTO schema_migrations (version, name) VALUES (?, ?)", {m->version, m->name}); !r) {
      undo(core::Error::Wrap(fmt::format("记录迁移 v{}({}) 失败", m->version, m->name), r.error()));
      break;
    }
    if (auto r = tx->Exec("RELEASE migration"); !r) {
      undo(core::Error::Wrap(fmt::format("执行迁移 v{}({}) 失败", m->version, m->name), r.error()));
      break;
    }
    done.push_back(m);
  }
  if (done.empty() || !intact) {
    tx->Rollback();
    return core::Fail(*failure);
  }
  if (auto st = tx->Commit(); !st) {
    // Nothing of the batch is stored: the database stays before its first.
    const Migration* first = done.front();
    return core::Fail(core::Error::Wrap(fmt::format("提交迁移 v{}({}) 失败", first->version, first->name), st.error()));
  }
  for (const Migration* m : done) {
    store.logger().Info("数据库迁移已执行", {{"version", m->version}, {"name", m->name}});
  }
  if (failure) return core::Fail(*failure);
  return core::Ok();
}

}  // namespace talveron::store
